// Theme, custom colours and background: local storage first (the boot script in index.html already applied
// them), then the server's copy at start unless this browser holds a change the server has not seen; every
// change is stored locally and written back once per burst.
import { reactive, watch } from 'vue'
import { ApiError } from '../api/client'
import { settingsApi } from '../api/settings'
import { session } from './session'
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
// Set in local storage from a change made here until the server has it. A page closed or reloaded before its
// write-back went out leaves it set, and the next page then sends its local copy instead of taking the
// server's older one.
const PENDING_KEY = 'appearance_unsynced'
let syncTimer: ReturnType<typeof setTimeout> | null = null
let fromServer = false // true while the server's copy is being applied, so it is not echoed back
let changedLocally = false // a change made here since the page loaded wins over the server's older copy

// One write at a time: two writes in flight on separate connections could land in the other order and
// leave the server with the older appearance. A change made while one is in flight is sent after it.
let writing = false
let writeAgain = false

function writeBack(): void {
  // Only a login writes the shared appearance; a guest's choice stays in this browser.
  if (session.guestActive) {
    writeStorage('local', PENDING_KEY, null)
    return
  }
  if (writing) {
    writeAgain = true
    return
  }
  writing = true
  writeAgain = false
  settingsApi
    .saveUI({ theme: appearance.theme, custom_theme: appearance.custom, background_settings: appearance.background })
    .then(() => {
      if (!writeAgain && !syncTimer) writeStorage('local', PENDING_KEY, null)
    })
    .catch((err) => {
      // Without a login (the start or login page) there is nothing to send it with: it stays local.
      if (err instanceof ApiError && err.status === 401) writeStorage('local', PENDING_KEY, null)
      // Otherwise kept locally and still marked unsent: the next change or the next page load sends it.
    })
    .finally(() => {
      writing = false
      if (writeAgain) writeBack()
    })
}

function scheduleSync(): void {
  if (syncTimer) clearTimeout(syncTimer)
  syncTimer = setTimeout(() => {
    syncTimer = null
    writeBack()
  }, SYNC_DELAY_MS)
}

// Synchronous, so that `fromServer` covers exactly the assignments made from the server's copy: a change the
// user makes at any other moment is stored and sent.
watch(
  appearance,
  () => {
    store()
    apply()
    if (fromServer) return
    changedLocally = true
    writeStorage('local', PENDING_KEY, '1')
    scheduleSync()
  },
  { deep: true, flush: 'sync' },
)

// Reads the server's copy once at start; a local change it has not seen yet wins and is sent.
export async function loadAppearance(): Promise<void> {
  apply()
  let ui
  try {
    ui = await settingsApi.ui()
  } catch {
    return // offline or not reachable: local values stay
  }
  if (changedLocally) return
  if (readStorage('local', PENDING_KEY)) {
    writeBack()
    return
  }
  fromServer = true
  try {
    if (ui.theme === 'light' || ui.theme === 'dark') appearance.theme = ui.theme
    appearance.custom = objectOrNull(ui.custom_theme)
    if (ui.background_settings !== null && ui.background_settings !== undefined)
      appearance.background = objectOrNull(ui.background_settings)
  } finally {
    fromServer = false
  }
}

export function toggleTheme(): void {
  appearance.theme = appearance.theme === 'dark' ? 'light' : 'dark'
}
