// The functions the desktop window offers to the page, when the page runs inside it.

interface NativeWindow {
  openExternal?: (url: string) => Promise<unknown>
  nativeSftpDownloadAvailable?: () => Promise<boolean>
  saveSftpDownload?: (name: string, base64: string) => Promise<unknown>
  nativeCopyText?: (text: string) => Promise<unknown>
}

function win(): NativeWindow {
  return globalThis as unknown as NativeWindow
}

export function insideDesktopWindow(): boolean {
  return typeof win().nativeCopyText === 'function' && typeof win().openExternal === 'function'
}

export function nativeCopy(): ((text: string) => Promise<unknown>) | null {
  const f = win().nativeCopyText
  return typeof f === 'function' ? f : null
}

export async function nativeDownloadAvailable(): Promise<boolean> {
  const f = win().nativeSftpDownloadAvailable
  if (typeof f !== 'function') return false
  try {
    return (await f()) === true
  } catch {
    return false
  }
}

export async function openExternal(url: string): Promise<void> {
  const f = win().openExternal
  if (typeof f === 'function') {
    await f(url)
    return
  }
  globalThis.open?.(url, '_blank', 'noopener')
}
