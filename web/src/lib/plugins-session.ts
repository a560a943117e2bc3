// The one plugin session a page holds for its target server. A change of target closes the session held
// before the next one is opened (closes run in the order asked, and an opening waits for all of them); the
// new id is published only once the server gave it, and a session that arrives after the target changed
// again, or after the page was left, is closed at once.

export type SessionState = 'idle' | 'opening' | 'open' | 'error'

export interface SessionView {
  id: string | null
  state: SessionState
  error: string
}

export interface SessionCalls<T> {
  open(target: T): Promise<string>
  close(id: string, target: T): Promise<unknown>
}

export class SessionKeeper<T> {
  private held: { id: string; target: T } | null = null
  private generation = 0
  private closing: Promise<void> = Promise.resolve()
  private disposed = false

  constructor(
    private readonly calls: SessionCalls<T>,
    private readonly publish: (v: SessionView) => void,
    private readonly describe: (err: unknown) => string,
  ) {}

  private close(id: string, target: T): void {
    // A session the server no longer knows, or a server that is gone: nothing is left to close.
    this.closing = this.closing.then(() => this.calls.close(id, target).then(
      () => undefined,
      () => undefined,
    ))
  }

  // Resolves once the new session is open (or failed, or superseded).
  async switchTo(target: T | null): Promise<void> {
    if (this.disposed) return
    const mine = ++this.generation
    if (this.held) this.close(this.held.id, this.held.target)
    this.held = null
    this.publish({ id: null, state: target === null ? 'idle' : 'opening', error: '' })
    await this.closing
    if (mine !== this.generation || target === null) return
    let id: string
    try {
      id = await this.calls.open(target)
    } catch (err) {
      if (mine === this.generation) this.publish({ id: null, state: 'error', error: this.describe(err) })
      return
    }
    if (mine !== this.generation) {
      this.close(id, target)
      return
    }
    this.held = { id, target }
    this.publish({ id, state: 'open', error: '' })
  }

  // The session held now, handed over to a caller that closes it itself (a page going away).
  release(): { id: string; target: T } | null {
    const h = this.held
    this.held = null
    return h
  }

  // The page is left: close what is held, and whatever is still being opened when it arrives.
  dispose(): Promise<void> {
    this.disposed = true
    this.generation++
    if (this.held) this.close(this.held.id, this.held.target)
    this.held = null
    return this.closing
  }
}
