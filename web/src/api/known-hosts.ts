// The host keys remembered from earlier connections (trust on first use), and the way to forget one or to
// accept the different key a server showed.
import { api } from './client'

export interface HostKeyId {
  type: string
  fingerprint: string
}

export interface KnownHost {
  // "host:port", the key of the entry
  addr: string
  host: string
  port: number
  type: string
  fingerprint: string
  // RFC 3339, or "" when not recorded
  first_seen: string
  // The different key the server showed the last time it was reached (that connection was refused).
  presented: HostKeyId | null
}

// A connection refused because a server (the target or a hop on the way) showed another key than the one
// remembered for its address.
export interface HostKeyChange {
  addr: string
  known: HostKeyId
  presented: HostKeyId
}

const noGuest = { guest: null }

export const knownHostsApi = {
  list: async () => (await api.get<{ keys: KnownHost[] }>('/api/known-hosts', noGuest)).keys,
  forget: (addr: string) => api.del(`/api/known-hosts?addr=${encodeURIComponent(addr)}`, noGuest),
  // `fingerprint` is the presented key the user saw: the server refuses when the key shown since differs.
  trust: (addr: string, fingerprint: string) => api.post('/api/known-hosts/trust', { addr, fingerprint }, noGuest),
}
