// Copying text: the desktop window's clipboard, else the browser's, else a hidden text area.
import { nativeCopy } from './native'

export async function copyText(text: string): Promise<void> {
  const native = nativeCopy()
  if (native) {
    await native(text)
    return
  }
  if (globalThis.isSecureContext && navigator.clipboard?.writeText) {
    try {
      await navigator.clipboard.writeText(text)
      return
    } catch {
      // permission refused: try the old way
    }
  }
  const area = document.createElement('textarea')
  area.value = text
  area.setAttribute('readonly', '')
  area.style.position = 'fixed'
  area.style.opacity = '0'
  area.style.left = '-9999px'
  document.body.appendChild(area)
  area.select()
  let ok = false
  try {
    ok = document.execCommand('copy')
  } catch {
    ok = false
  }
  area.remove()
  if (!ok) throw new Error('复制失败')
}

// Inside the desktop window every copy of the page goes through the native clipboard: the selected text, or
// the selection inside a text field (never a password field).
export function routeCopyEventsToNative(doc: Document = document): void {
  const native = nativeCopy()
  if (!native) return
  doc.addEventListener('copy', (ev) => {
    const el = doc.activeElement
    let text = ''
    if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) {
      if (el instanceof HTMLInputElement && el.type === 'password') return
      text = el.value.slice(el.selectionStart ?? 0, el.selectionEnd ?? 0)
    } else {
      text = doc.getSelection()?.toString() ?? ''
    }
    if (text === '') return
    ev.preventDefault()
    native(text).catch(() => {})
  })
}
