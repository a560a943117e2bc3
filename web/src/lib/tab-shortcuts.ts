// The workspace's keyboard shortcuts for its terminal tabs. Ctrl+Shift+T, Ctrl+Shift+W and Ctrl+(Shift+)Tab
// mean nothing to a program in a terminal, so they act everywhere. Alt+1…9 are keys of irssi, weechat, mc
// and tmux setups: inside a terminal they stay the program's unless the user gave them to the tabs.
export type TabAction =
  | { kind: 'new' }
  | { kind: 'close' }
  | { kind: 'next' }
  | { kind: 'previous' }
  | { kind: 'go'; index: number }

export interface KeyLike {
  key: string
  code: string
  ctrlKey: boolean
  shiftKey: boolean
  altKey: boolean
  metaKey: boolean
}

export interface ShortcutContext {
  // the key was pressed inside a terminal
  inTerminal: boolean
  // Alt+1…9 switch tabs inside a terminal too
  altDigitsInTerminal: boolean
}

// The hints shown in tooltips and menus.
export const SHORTCUT_HINTS = {
  new: 'Ctrl+Shift+T',
  close: 'Ctrl+Shift+W',
  next: 'Ctrl+Tab',
  previous: 'Ctrl+Shift+Tab',
  go: (index: number) => (index < 9 ? `Alt+${index + 1}` : ''),
}

export function tabShortcut(ev: KeyLike, ctx: ShortcutContext): TabAction | null {
  if (ev.metaKey) return null
  if (ev.ctrlKey && !ev.altKey) {
    if (ev.key === 'Tab') return { kind: ev.shiftKey ? 'previous' : 'next' }
    if (ev.shiftKey && ev.code === 'KeyT') return { kind: 'new' }
    if (ev.shiftKey && ev.code === 'KeyW') return { kind: 'close' }
    return null
  }
  if (ev.altKey && !ev.ctrlKey && !ev.shiftKey && /^Digit[1-9]$/.test(ev.code)) {
    if (ctx.inTerminal && !ctx.altDigitsInTerminal) return null
    return { kind: 'go', index: Number(ev.code.slice(5)) - 1 }
  }
  return null
}
