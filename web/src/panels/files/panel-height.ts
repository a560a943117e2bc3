// The height of the file panels, one for every tab, remembered in this browser.
import { ref } from 'vue'
import { readStorage, writeStorage } from '../../lib/storage'

const KEY = 'hostdeck.sftp.heightPx'
export const DEFAULT_HEIGHT = 260
export const MIN_HEIGHT = 120
// what the terminal above keeps at least
const MIN_TERMINAL = 160

function stored(): number {
  const n = Number(readStorage('local', KEY))
  return Number.isFinite(n) && n > 0 ? Math.round(n) : DEFAULT_HEIGHT
}

export const panelHeight = ref(stored())

// The height to show in a tab of `available` pixels (terminal, its key bar and the panel together).
export function fitHeight(wanted: number, available: number): number {
  const max = Math.max(MIN_HEIGHT, available - MIN_TERMINAL)
  return Math.min(Math.max(Math.round(wanted), MIN_HEIGHT), max)
}

export function rememberHeight(px: number): void {
  panelHeight.value = Math.round(px)
  writeStorage('local', KEY, String(panelHeight.value))
}
