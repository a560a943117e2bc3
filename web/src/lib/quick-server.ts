// The unsaved connection opened from the start page.

export interface QuickServer {
  id: string
  name: string
  quick: true
  adminQuick: boolean
  guestToken: string
  host: string
  port: number
  username: string
}

export function quickServerName(username: string, host: string, port: number): string {
  return port === 22 ? `${username}@${host}` : `${username}@${host}:${port}`
}

export function makeQuickServer(
  host: string,
  username: string,
  port: number,
  guestToken: string,
  adminQuick: boolean,
  now: number = Date.now(),
): QuickServer {
  return {
    id: `quick-${now}`,
    name: quickServerName(username, host, port),
    quick: true,
    adminQuick,
    guestToken,
    host,
    port,
    username,
  }
}

// A port from the address bar: an integer from 1 to 65535, else 22.
export function portFromQuery(value: unknown): number {
  if (typeof value !== 'string' || !/^\d+$/.test(value.trim())) return 22
  const n = Number(value.trim())
  return n >= 1 && n <= 65535 ? n : 22
}

// Where to go after logging in: a "next" that begins with "/", else the workspace. The router only ever
// navigates inside the application, so no other site can be reached this way.
export function nextPath(next: unknown): string {
  if (typeof next === 'string' && next.startsWith('/')) return next
  return '/workspace'
}
