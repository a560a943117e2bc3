// Who the tab works as: logged in (or the desktop window, which needs no login), a guest with one quick
// connection, or nobody yet.
import { reactive, readonly } from 'vue'
import { setGuestToken } from '../api/client'
import type { QuickServer } from '../lib/quick-server'
import { readJSON, readStorage, writeStorage } from '../lib/storage'

const state = reactive({
  // Guest mode: the token lives in memory only (the API client holds it).
  guestActive: false,
  guestServer: null as QuickServer | null,
})

export const session = readonly(state)

export function enterGuestMode(server: QuickServer): void {
  state.guestActive = true
  state.guestServer = server
  setGuestToken(server.guestToken)
  writeStorage('session', 'guest_active', '1')
  writeStorage('session', 'guest_server', JSON.stringify(server))
}

export function leaveGuestMode(): void {
  state.guestActive = false
  state.guestServer = null
  setGuestToken(null)
  writeStorage('session', 'guest_active', null)
}

// A tab that worked as a guest and was reloaded: its token is gone.
export function reloadedGuestTab(): boolean {
  return !state.guestActive && readStorage('session', 'guest_active') === '1'
}

export function storedGuestServer(): unknown {
  return readJSON('session', 'guest_server')
}
