// Server-sent events read as they arrive. Events are separated by a blank line; "event:" gives the kind and
// "data:" the payload (several data lines are joined with a line break); lines starting with ":" are
// comments (the server's heartbeat). Chunks may cut a line, or a UTF-8 character, anywhere.

export interface StreamEvent {
  event: string
  data: string
}

export class EventStreamParser {
  private buffer = ''
  private kind = ''
  private data: string[] = []

  /** Takes the next piece of text and returns the events it completed. */
  push(text: string): StreamEvent[] {
    this.buffer += text
    const out: StreamEvent[] = []
    let start = 0
    for (;;) {
      const nl = this.buffer.indexOf('\n', start)
      if (nl < 0) break
      let line = this.buffer.slice(start, nl)
      start = nl + 1
      if (line.endsWith('\r')) line = line.slice(0, -1)
      this.takeLine(line, out)
    }
    this.buffer = this.buffer.slice(start)
    return out
  }

  /** Ends the stream: an event not closed by a blank line is dropped, as browsers do. */
  end(): void {
    this.buffer = ''
    this.kind = ''
    this.data = []
  }

  private takeLine(line: string, out: StreamEvent[]): void {
    if (line === '') {
      if (this.data.length > 0 || this.kind !== '') {
        out.push({ event: this.kind || 'message', data: this.data.join('\n') })
      }
      this.kind = ''
      this.data = []
      return
    }
    if (line.startsWith(':')) return
    const colon = line.indexOf(':')
    const field = colon < 0 ? line : line.slice(0, colon)
    let value = colon < 0 ? '' : line.slice(colon + 1)
    if (value.startsWith(' ')) value = value.slice(1)
    if (field === 'event') this.kind = value
    else if (field === 'data') this.data.push(value)
  }
}

/**
 * Reads a response body as server-sent events, calling onEvent for each as soon as it is complete.
 * Resolves when the body ends; rejects when reading fails (the connection broke, or the signal aborted).
 */
export async function readEventStream(
  body: ReadableStream<Uint8Array>,
  onEvent: (e: StreamEvent) => void,
): Promise<void> {
  const reader = body.getReader()
  const decoder = new TextDecoder()
  const parser = new EventStreamParser()
  try {
    for (;;) {
      const { value, done } = await reader.read()
      if (done) break
      for (const e of parser.push(decoder.decode(value, { stream: true }))) onEvent(e)
    }
    for (const e of parser.push(decoder.decode())) onEvent(e)
  } finally {
    parser.end()
    reader.releaseLock()
  }
}
