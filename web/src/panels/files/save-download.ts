// Handing a downloaded file to the user: the desktop window's save dialog when it offers one and the file
// is not too large for it, else the browser's own download of the data.
import { nativeDownloadAvailable } from '../../lib/native'
import { base64InSlices } from '../../lib/base64-slices'

export const NATIVE_SAVE_MAX_BYTES = 300 * 1024 * 1024

type SaveFn = (name: string, base64: string) => Promise<unknown>

function nativeSave(): SaveFn | null {
  const f = (globalThis as { saveSftpDownload?: unknown }).saveSftpDownload
  return typeof f === 'function' ? (f as SaveFn) : null
}

// Whether the desktop window will take a file of this size; asked before the download so the bytes are
// fetched only once.
export async function nativeSaveFor(size: number): Promise<boolean> {
  return size <= NATIVE_SAVE_MAX_BYTES && nativeSave() !== null && (await nativeDownloadAvailable())
}

const nextFrame = () => new Promise<void>((r) => setTimeout(r, 0))

export async function saveDownloaded(name: string, data: Uint8Array, native: boolean): Promise<void> {
  const save = nativeSave()
  if (native && save && data.length <= NATIVE_SAVE_MAX_BYTES) {
    await save(name, await base64InSlices(data, undefined, nextFrame))
    return
  }
  const url = URL.createObjectURL(new Blob([data as BlobPart], { type: 'application/octet-stream' }))
  const a = document.createElement('a')
  a.href = url
  a.download = name
  a.style.display = 'none'
  document.body.appendChild(a)
  a.click()
  a.remove()
  // the browser has taken the data once the click has been handled
  setTimeout(() => URL.revokeObjectURL(url), 60000)
}
