// A re-attached terminal first receives the shell's recent output again (the server announces how many
// bytes of history follow). Queries in that history (device attributes, cursor position, colours, modes)
// were answered when they were live; the terminal widget answers them again while it draws the history,
// and those answers must not reach the shell, or they show up at the prompt as typed junk.

export class ReplayGuard {
  // History bytes announced and not yet received.
  private owed = 0
  // History pieces handed to the widget and not yet drawn.
  private drawing = 0

  /** The server announced `bytes` of history, which arrive ahead of anything live. */
  expect(bytes: number): void {
    if (Number.isFinite(bytes) && bytes > 0) this.owed += Math.floor(bytes)
  }

  /** A received chunk cut into its history part and its live part (either may be empty). */
  split(chunk: Uint8Array): { history: Uint8Array; live: Uint8Array } {
    const n = Math.min(this.owed, chunk.length)
    this.owed -= n
    return { history: chunk.subarray(0, n), live: chunk.subarray(n) }
  }

  /** Brackets the drawing of one history piece: call the result once the widget has drawn it. */
  begin(): () => void {
    this.drawing++
    let done = false
    return () => {
      if (done) return
      done = true
      this.drawing--
    }
  }

  /** Whether input the widget produces now is its own answer to replayed history, to be dropped. */
  drops(data: string): boolean {
    // Every answer the widget makes starts with ESC (CSI, OSC or DCS); keys typed meanwhile still go.
    return this.drawing > 0 && data.startsWith('\x1b')
  }

  /** A new connection: nothing is owed or being drawn any more. */
  reset(): void {
    this.owed = 0
    this.drawing = 0
  }
}
