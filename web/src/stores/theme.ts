// Theme, custom colours and background: local storage first (the boot script in index.html already applied
// them), then the server's copy at start; every change is stored locally and written back once per burst.
import { reactive, watch } from 'vue'
import { settingsApi } from '../api/settings'
import { readJSON, readStorage, writeStorage } from '../lib/storage'
import { applyAppearance, themeName, type ThemeName } from '../lib/theme-vars'

type Obj = Record<string, unknown>

function objectOrNull(v: unknown): Obj | null {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : null
}

export const appearance = reactive({
  theme: themeName(readStorage('local', 'theme')) as ThemeName,
  custom: objectOrNull(readJSON('local', 'custom_theme')),
  background: objectOrNull(readJSON('local', 'background_settings')),
})

function store(): void {
  writeStorage('local', 'theme', appearance.theme)
  writeStorage('local', 'custom_theme', appearance.custom ? JSON.stringify(appearance.custom) : null)
  writeStorage('local', 'background_settings', appearance.background ? JSON.stringify(appearance.background) : null)
}

function apply(): void {
  applyAppearance(document.documentElement, appearance.theme, appearance.custom, appearance.background)
  const meta = document.querySelector('meta[name="color-scheme"]')
  meta?.setAttribute('content', appearance.theme)
}

const SYNC_DELAY_MS = 150
let syncTimer: ReturnType<typeof setTimeout> | null = null
let syncing = false // true while the server's copy is being applied, so it is not echoed back
let changedLocally = false // a change made here since the page loaded wins over the server's older copy

// One write at a time: two writes in flight on separate connections could land in the other order and
// leave the server with the older appearance. A change made while one is in flight is sent after it.
let writing = false
let writeAgain = false

function writeBack(): void {
  if (writing) {
    writeAgain = true
    return
  }
  writing = true
  writeAgain = false
  settingsApi
    .saveUI({ theme: appearance.theme, custom_theme: appearance.custom, background_settings: appearance.background })
    .catch(() => {
      // kept locally; the next change tries again
    })
    .finally(() => {
      writing = false
      if (writeAgain) writeBack()
    })
}

function scheduleSync(): void {
  if (syncing) return
  if (syncTimer) clearTimeout(syncTimer)
  syncTimer = setTimeout(() => {
    syncTimer = null
    writeBack()
  }, SYNC_DELAY_MS)
}

watch(
  appearance,
  () => {
    if (!syncing) changedLocally = true
    store()
    apply()
    scheduleSync()
  },
  { deep: true },
)

// Reads the server's copy once at start.
export async function loadAppearance(): Promise<void> {
  apply()
  try {
    const ui = await settingsApi.ui()
    if (changedLocally) return
    syncing = true
    if (ui.theme === 'light' || ui.theme === 'dark') appearance.theme = ui.theme
    appearance.custom = objectOrNull(ui.custom_theme)
    if (ui.background_settings !== null && ui.background_settings !== undefined)
      appearance.background = objectOrNull(ui.background_settings)
  } catch {
    // offline or not reachable: local values stay
  } finally {
    // the watcher runs after this tick; release the flag after it
    setTimeout(() => (syncing = false), 0)
  }
}

export function toggleTheme(): void {
  appearance.theme = appearance.theme === 'dark' ? 'light' : 'dark'
}
