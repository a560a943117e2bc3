// The remote file endpoints under /api/sftp/{id}/. A saved server is named by its id; a quick connection
// (id 0) by the guest token it carries, which every call sends along.
import { api, ApiError, withGuest, type CallOptions } from './client'

export interface SFTPFile {
  name: string
  size: number
  mode: number
  mtime: string
  is_dir: boolean
  owner?: string
}

export interface FileTarget {
  serverId: number
  guest: string | null
}

export interface Listing {
  path: string
  entries: SFTPFile[]
}

type Ok = { ok: boolean }

export function sftpPath(target: FileTarget, op: string, query?: Record<string, string>): string {
  const q = query ? '?' + new URLSearchParams(query).toString() : ''
  return `/api/sftp/${target.serverId}/${op}${q}`
}

function opts(target: FileTarget, extra?: CallOptions): CallOptions {
  return { ...extra, guest: target.guest }
}

// The error of a failed answer read by hand (downloads, raw reads, pieces): the server's "error" text
// when it sent one, else the status text.
function answerError(status: number, statusText: string, body: string, fallback: string): ApiError {
  let text = ''
  try {
    const j = JSON.parse(body) as { error?: unknown }
    if (typeof j?.error === 'string') text = j.error
  } catch {
    // not JSON
  }
  return new ApiError(status, text || statusText || fallback)
}

async function rawGet(target: FileTarget, url: string, signal?: AbortSignal): Promise<Response> {
  const res = await fetch(withGuest(url, target.guest), { credentials: 'same-origin', signal })
  if (!res.ok) throw answerError(res.status, res.statusText, await res.text(), '请求失败')
  return res
}

export interface DownloadOptions {
  signal?: AbortSignal
  onProgress?: (received: number, total: number) => void
}

export const filesApi = {
  list: (t: FileTarget, path: string, signal?: AbortSignal) =>
    api.get<Listing>(sftpPath(t, 'list', { path }), opts(t, { signal })),
  mkdir: (t: FileTarget, path: string) => api.post<Ok>(sftpPath(t, 'mkdir'), { path }, opts(t)),
  rename: (t: FileTarget, oldPath: string, newPath: string) =>
    api.post<Ok>(sftpPath(t, 'rename'), { old_path: oldPath, new_path: newPath }, opts(t)),
  remove: (t: FileTarget, path: string) => api.post<Ok>(sftpPath(t, 'remove'), { path }, opts(t)),
  chmod: (t: FileTarget, path: string, mode: number) => api.post<Ok>(sftpPath(t, 'chmod'), { path, mode }, opts(t)),
  copy: (t: FileTarget, src: string, dst: string, overwrite: boolean) =>
    api.post<Ok>(sftpPath(t, 'copy'), { src, dst, overwrite }, opts(t)),
  move: (t: FileTarget, src: string, dst: string, overwrite: boolean) =>
    api.post<Ok>(sftpPath(t, 'move'), { src, dst, overwrite }, opts(t)),
  write: (t: FileTarget, path: string, content: string, encoding: string, bom: boolean) =>
    api.post<Ok>(sftpPath(t, 'write'), { path, content, encoding, bom }, opts(t)),

  // The file's bytes, unchanged (the editor decodes them).
  async read(t: FileTarget, path: string, signal?: AbortSignal): Promise<Uint8Array> {
    const res = await rawGet(t, sftpPath(t, 'read', { path }), signal)
    return new Uint8Array(await res.arrayBuffer())
  },

  // The whole file, with progress against the answer's Content-Length (0 when it has none).
  async download(t: FileTarget, path: string, o: DownloadOptions = {}): Promise<Uint8Array> {
    const res = await rawGet(t, sftpPath(t, 'download', { path }), o.signal)
    const total = Number(res.headers.get('Content-Length') ?? 0) || 0
    if (!res.body) return new Uint8Array(await res.arrayBuffer())
    const reader = res.body.getReader()
    const parts: Uint8Array[] = []
    let received = 0
    for (;;) {
      const { done, value } = await reader.read()
      if (done) break
      parts.push(value)
      received += value.length
      o.onProgress?.(received, total)
    }
    const out = new Uint8Array(received)
    let at = 0
    for (const p of parts) {
      out.set(p, at)
      at += p.length
    }
    return out
  },

  uploadStart: async (t: FileTarget, path: string, size: number) =>
    (await api.post<{ upload_id: string }>(sftpPath(t, 'upload/start'), { path, size }, opts(t))).upload_id,
  uploadCommit: (t: FileTarget, uploadId: string) =>
    api.post<Ok>(sftpPath(t, 'upload/commit'), { upload_id: uploadId }, opts(t)),
  uploadCancel: (t: FileTarget, uploadId: string) =>
    api.post<Ok>(sftpPath(t, 'upload/cancel'), { upload_id: uploadId }, opts(t)),

  // One piece as a multipart form. Sent with XMLHttpRequest, the one browser call that reports how much
  // of a request body has gone out, so the transfer list moves while a piece is on its way.
  uploadChunk(
    t: FileTarget,
    uploadId: string,
    offset: number,
    data: Blob,
    onProgress: (sent: number) => void,
    signal: AbortSignal,
  ): Promise<void> {
    return new Promise((resolve, reject) => {
      if (signal.aborted) return reject(new DOMException('aborted', 'AbortError'))
      const form = new FormData()
      form.append('upload_id', uploadId)
      form.append('offset', String(offset))
      form.append('file', data, 'chunk')
      const xhr = new XMLHttpRequest()
      const onAbort = () => xhr.abort()
      signal.addEventListener('abort', onAbort)
      const finish = () => signal.removeEventListener('abort', onAbort)
      xhr.open('POST', withGuest(sftpPath(t, 'upload/chunk'), t.guest))
      xhr.setRequestHeader('Accept', 'application/json')
      xhr.upload.onprogress = (ev) => onProgress(Math.min(ev.loaded, data.size))
      xhr.onload = () => {
        finish()
        if (xhr.status >= 200 && xhr.status < 300) resolve()
        // An empty text lets the uploader say "上传失败".
        else reject(answerError(xhr.status, '', xhr.responseText, ''))
      }
      xhr.onerror = () => {
        finish()
        reject(new ApiError(0, ''))
      }
      xhr.onabort = () => {
        finish()
        reject(new DOMException('aborted', 'AbortError'))
      }
      xhr.send(form)
    })
  },
}
