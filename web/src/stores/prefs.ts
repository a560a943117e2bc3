// General settings the pages read (intervals, editable extensions) and the terminal preferences, which are
// kept locally and saved with the settings.
import { reactive, ref, watch } from 'vue'
import { settingsApi, type GeneralSettings } from '../api/settings'
import { readJSON, writeStorage } from '../lib/storage'
import { defaultTerminalPrefs, normalizeTerminalPrefs, type TerminalPrefs } from '../lib/term-prefs'

export const generalSettings = ref<GeneralSettings | null>(null)

const storedPrefs = readJSON('local', 'terminal_prefs')
export const terminalPrefs = reactive<TerminalPrefs>(normalizeTerminalPrefs(storedPrefs, window.innerWidth))

let saveTimer: ReturnType<typeof setTimeout> | null = null
let pushToServer = true

watch(
  terminalPrefs,
  () => {
    const text = JSON.stringify(terminalPrefs)
    writeStorage('local', 'terminal_prefs', text)
    if (!pushToServer) return
    if (saveTimer) clearTimeout(saveTimer)
    saveTimer = setTimeout(() => {
      saveTimer = null
      settingsApi.save({ terminal_prefs: text }).catch(() => {})
    }, 400)
  },
  { deep: true },
)

export function setTerminalPrefs(p: TerminalPrefs): void {
  Object.assign(terminalPrefs, normalizeTerminalPrefs(p, window.innerWidth))
}

export function resetTerminalPrefs(): void {
  Object.assign(terminalPrefs, defaultTerminalPrefs(window.innerWidth))
}

// Loads the general settings (logged in only). Preferences saved on the server are taken when this browser
// has none of its own yet.
export async function loadGeneralSettings(): Promise<GeneralSettings> {
  const s = await settingsApi.get()
  generalSettings.value = s
  if (storedPrefs === undefined && s.terminal_prefs) {
    try {
      const fromServer = normalizeTerminalPrefs(JSON.parse(s.terminal_prefs), window.innerWidth)
      pushToServer = false
      Object.assign(terminalPrefs, fromServer)
      setTimeout(() => (pushToServer = true), 0)
    } catch {
      // not JSON: keep the defaults
    }
  }
  return s
}
