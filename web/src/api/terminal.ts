import { api, wsURL } from './client'

// The terminal of a tab: a saved server by id, or a quick connection by its guest token.
export function terminalSocketURL(serverId: number, sid: string, guest: string | null): string {
  if (guest) return wsURL(`/ws/quick/?sid=${encodeURIComponent(sid)}`, guest)
  return wsURL(`/ws/terminal/${serverId}?sid=${encodeURIComponent(sid)}`, null)
}

// Ends the remote shell of a tab; failures are ignored (the hub's idle limit ends it otherwise).
export function closeTerminal(serverId: number, sid: string, guest: string | null): void {
  api.post('/api/terminal/close', { server_id: serverId, sid }, { guest }).catch(() => {})
}
