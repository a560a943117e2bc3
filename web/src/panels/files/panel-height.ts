// The height of the file panels, one for every tab, and whether they are folded to their tool bar, both
// remembered in this browser.
import { ref } from 'vue'
import { readStorage, writeStorage } from '../../lib/storage'

const KEY = 'hostdeck.sftp.heightPx'
const COLLAPSED_KEY = 'hostdeck.sftp.collapsed'
export const DEFAULT_HEIGHT = 260
export const MIN_HEIGHT = 120
// what the terminal above keeps at least when its own figure is not known yet
export const MIN_TERMINAL = 160

function stored(): number {
  const n = Number(readStorage('local', KEY))
  return Number.isFinite(n) && n > 0 ? Math.round(n) : DEFAULT_HEIGHT
}

export const panelHeight = ref(stored())
export const panelCollapsed = ref(readStorage('local', COLLAPSED_KEY) === '1')

// The height to show in a tab of `available` pixels (terminal, its key bar and the panel together), the
// terminal above keeping `minTerminal` of them.
export function fitHeight(wanted: number, available: number, minTerminal = MIN_TERMINAL): number {
  const max = Math.max(MIN_HEIGHT, available - minTerminal)
  return Math.min(Math.max(Math.round(wanted), MIN_HEIGHT), max)
}

// Whether the panel fits beside the terminal's minimum at all; when not, it shows folded until the user
// unfolds it.
export function roomForPanel(available: number, minTerminal: number): boolean {
  return available - minTerminal >= MIN_HEIGHT
}

export function rememberHeight(px: number): void {
  panelHeight.value = Math.round(px)
  writeStorage('local', KEY, String(panelHeight.value))
}

export function rememberCollapsed(collapsed: boolean): void {
  panelCollapsed.value = collapsed
  writeStorage('local', COLLAPSED_KEY, collapsed ? '1' : '0')
}
