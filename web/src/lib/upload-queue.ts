// Chunked uploads to the current remote directory: each file is announced (start), sent in 1 MiB pieces
// with up to 4 in flight, then committed; at most 2 files move at a time. The transport is given by the
// caller, so this file holds only the order of things.

export const PIECE_BYTES = 1048576
export const PIECES_IN_FLIGHT = 4
export const FILES_AT_ONCE = 2

export interface Piece {
  offset: number
  length: number
}

export function planPieces(size: number, pieceBytes = PIECE_BYTES): Piece[] {
  const pieces: Piece[] = []
  for (let offset = 0; offset < size; offset += pieceBytes) {
    pieces.push({ offset, length: Math.min(pieceBytes, size - offset) })
  }
  return pieces
}

export interface UploadTransport {
  start(path: string, size: number): Promise<string>
  chunk(uploadId: string, offset: number, data: Blob, onProgress: (sent: number) => void, signal: AbortSignal): Promise<void>
  commit(uploadId: string): Promise<void>
  cancel(uploadId: string): Promise<void>
}

export interface UploadSource {
  size: number
  slice(start: number, end: number): Blob
}

export type TransferState = 'queued' | 'running' | 'done' | 'failed' | 'cancelled'

// One line of the transfer list. The caller creates it (a reactive object in the page) and the queue
// writes its progress and outcome into it.
export interface TransferItem {
  id: number
  kind: 'upload' | 'download'
  name: string
  path: string
  size: number
  loaded: number
  state: TransferState
  error: string
}

export const UPLOAD_FAILED = '上传失败'
export const CANCELLED = '已取消'

// How long a settled entry stays in the transfer list.
export function lingerMs(state: TransferState): number {
  return state === 'done' ? 4000 : 8000
}

class Cancelled extends Error {}

function failureText(err: unknown): string {
  return err instanceof Error && err.message ? err.message : UPLOAD_FAILED
}

interface Job {
  item: TransferItem
  source: UploadSource
  abort: AbortController
}

export class UploadQueue {
  private waiting: Job[] = []
  private running = new Map<TransferItem, Job>()

  constructor(
    private readonly transport: UploadTransport,
    private readonly onSettled: (item: TransferItem) => void = () => {},
    private readonly filesAtOnce = FILES_AT_ONCE,
    private readonly piecesInFlight = PIECES_IN_FLIGHT,
    private readonly pieceBytes = PIECE_BYTES,
  ) {}

  add(item: TransferItem, source: UploadSource): void {
    item.state = 'queued'
    item.loaded = 0
    item.error = ''
    this.waiting.push({ item, source, abort: new AbortController() })
    this.pump()
  }

  cancel(item: TransferItem): void {
    const i = this.waiting.findIndex((j) => j.item === item)
    if (i >= 0) {
      this.waiting.splice(i, 1)
      this.settle(item, 'cancelled', CANCELLED)
      return
    }
    this.running.get(item)?.abort.abort()
  }

  get busy(): boolean {
    return this.running.size > 0 || this.waiting.length > 0
  }

  private pump(): void {
    while (this.running.size < this.filesAtOnce && this.waiting.length > 0) {
      const job = this.waiting.shift()!
      this.running.set(job.item, job)
      void this.run(job).finally(() => {
        this.running.delete(job.item)
        this.pump()
      })
    }
  }

  private settle(item: TransferItem, state: TransferState, error = ''): void {
    item.state = state
    item.error = error
    this.onSettled(item)
  }

  private async run(job: Job): Promise<void> {
    const { item, source, abort } = job
    const { transport } = this
    item.state = 'running'
    let uploadId = ''
    try {
      uploadId = await transport.start(item.path, source.size)
      if (abort.signal.aborted) throw new Cancelled()
      await this.sendPieces(job, uploadId)
      if (abort.signal.aborted) throw new Cancelled()
      await transport.commit(uploadId)
      item.loaded = source.size
      this.settle(item, 'done')
    } catch (err) {
      const cancelled = abort.signal.aborted || err instanceof Cancelled
      // The server keeps the temporary file of an unfinished upload until told otherwise (or an hour).
      if (uploadId) transport.cancel(uploadId).catch(() => {})
      if (cancelled) this.settle(item, 'cancelled', CANCELLED)
      else this.settle(item, 'failed', failureText(err))
    }
  }

  private async sendPieces(job: Job, uploadId: string): Promise<void> {
    const { item, source, abort } = job
    const pieces = planPieces(source.size, this.pieceBytes)
    const sent = pieces.map(() => 0)
    const report = () => {
      item.loaded = sent.reduce((a, b) => a + b, 0)
    }
    // The first failing piece stops the others; its error is the file's.
    const inner = new AbortController()
    const stopInner = () => inner.abort()
    abort.signal.addEventListener('abort', stopInner)
    let next = 0
    let failure: unknown = null
    const worker = async () => {
      while (next < pieces.length && !inner.signal.aborted) {
        const i = next++
        const p = pieces[i]
        try {
          await this.transport.chunk(
            uploadId,
            p.offset,
            source.slice(p.offset, p.offset + p.length),
            (n) => {
              sent[i] = Math.min(n, p.length)
              report()
            },
            inner.signal,
          )
          sent[i] = p.length
          report()
        } catch (err) {
          if (!inner.signal.aborted) {
            failure = err
            inner.abort()
          }
          return
        }
      }
    }
    try {
      await Promise.all(Array.from({ length: Math.min(this.piecesInFlight, pieces.length) }, worker))
    } finally {
      abort.signal.removeEventListener('abort', stopInner)
    }
    if (abort.signal.aborted) throw new Cancelled()
    if (failure !== null) throw failure
  }
}
