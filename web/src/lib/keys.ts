// What the on-screen keys and the latched Ctrl/Alt toggles send to the shell.

export interface Latches {
  ctrl: boolean
  alt: boolean
}

const ESC = '\x1b'

const CURSOR_KEYS = {
  Home: 'H',
  End: 'F',
  Up: 'A',
  Down: 'B',
  Left: 'D',
  Right: 'C',
} as const

export type OnScreenKey = 'Esc' | 'Tab' | keyof typeof CURSOR_KEYS

export function encodeOnScreenKey(key: OnScreenKey, latches: Latches): string {
  if (key === 'Esc') return ESC
  if (key === 'Tab') return '\t'
  const letter = CURSOR_KEYS[key]
  if (!latches.ctrl && !latches.alt) return `${ESC}[${letter}`
  const m = 1 + (latches.alt ? 2 : 0) + (latches.ctrl ? 4 : 0)
  return `${ESC}[1;${m}${letter}`
}

// The control code of a character typed with Ctrl, or null when Ctrl has no meaning for it. Besides the
// listed codes 219-221, the characters "[", "\" and "]" themselves give 27-29, as Ctrl+[ does on a keyboard.
export function controlCode(ch: string): number | null {
  const c = ch.codePointAt(0)
  if (c === undefined) return null
  if (c >= 65 && c <= 90) return c - 64
  if (c >= 97 && c <= 122) return c - 96
  if (c === 32) return 0
  if (c >= 51 && c <= 55) return c - 51 + 27
  if (c === 56) return 127
  if (c === 219 || c === 91) return 27
  if (c === 220 || c === 92) return 28
  if (c === 221 || c === 93) return 29
  return null
}

// Typed input while a latch is held: the first character gets the modifier, the rest passes as typed (a paste
// or an input method may deliver several at once). Returns "" when Ctrl drops the character.
export function applyLatches(data: string, latches: Latches): string {
  if (!latches.ctrl && !latches.alt) return data
  const first = String.fromCodePoint(data.codePointAt(0) ?? 0)
  const rest = data.slice(first.length)
  if (data === '') return ''
  if (latches.ctrl) {
    const code = controlCode(first)
    if (code === null) return rest
    return (latches.alt ? ESC : '') + String.fromCharCode(code) + rest
  }
  return ESC + data
}

const encoder = new TextEncoder()

export function utf8(text: string): Uint8Array {
  return encoder.encode(text)
}
