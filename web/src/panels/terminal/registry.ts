// The live terminals of the page by session id, so tests and tools can read a terminal's text whichever
// renderer draws it.
import type { Terminal } from '@xterm/xterm'

const terminals = new Map<string, Terminal>()
// What each terminal types into its shell, for text handed over from elsewhere (the assistant's commands).
const inputs = new Map<string, (text: string) => void>()

export function registerTerminal(sid: string, term: Terminal): void {
  terminals.set(sid, term)
}

export function unregisterTerminal(sid: string, term: Terminal): void {
  if (terminals.get(sid) === term) {
    terminals.delete(sid)
    inputs.delete(sid)
  }
}

export function registerInput(sid: string, paste: (text: string) => void): void {
  inputs.set(sid, paste)
}

/** Types text into a terminal's shell as a paste (no Enter added); false when that terminal is gone. */
export function pasteIntoTerminal(sid: string, text: string): boolean {
  const paste = inputs.get(sid)
  if (!paste) return false
  paste(text)
  return true
}

/**
 * Types text into a terminal's shell as keystrokes, not as a paste: a carriage return here is an Enter
 * that the shell acts on (inside a bracketed paste it would only be inserted). False when that terminal
 * is gone.
 */
export function typeIntoTerminal(sid: string, text: string): boolean {
  const term = terminals.get(sid)
  if (!term) return false
  term.input(text, false)
  return true
}

// The whole buffer of one terminal (scroll-back and screen), lines joined with "\n".
export function terminalText(sid: string): string | null {
  const term = terminals.get(sid)
  if (!term) return null
  const buf = term.buffer.active
  const lines: string[] = []
  for (let i = 0; i < buf.length; i++) lines.push(buf.getLine(i)?.translateToString(true) ?? '')
  while (lines.length > 0 && lines[lines.length - 1] === '') lines.pop()
  return lines.join('\n')
}

;(globalThis as unknown as { __hostdeckTerminalText?: typeof terminalText }).__hostdeckTerminalText = terminalText
