import { api, wsURL } from './client'

// The terminal of a tab: a saved server by id, or a quick connection by its guest token.
// `retry`: the user asked to reconnect, so a login the server refused before is tried again.
export function terminalSocketURL(serverId: number, sid: string, guest: string | null, retry = false): string {
  const again = retry ? '&retry=1' : ''
  if (guest) return wsURL(`/ws/quick/?sid=${encodeURIComponent(sid)}${again}`, guest)
  return wsURL(`/ws/terminal/${serverId}?sid=${encodeURIComponent(sid)}${again}`, null)
}

// Ends the remote shell of a tab; failures are ignored (the hub's idle limit ends it otherwise).
export function closeTerminal(serverId: number, sid: string, guest: string | null): void {
  api.post('/api/terminal/close', { server_id: serverId, sid }, { guest }).catch(() => {})
}
