// Which tabs survive a reload: those of saved servers and of quick connections opened by a logged-in user.
// Guest tabs are not kept, since their token lives in memory only.

export interface ServerRecord {
  id: number | string
  name: string
  host: string
  port: number
  username: string
  quick?: boolean
  adminQuick?: boolean
  guestToken?: string
  sid?: string
}

export interface PersistedTab {
  sid: string
  server: ServerRecord
}

export function persistableTabs(tabs: { sid: string; server: ServerRecord }[]): PersistedTab[] {
  return tabs.filter((t) => !t.server.quick || t.server.adminQuick).map((t) => ({ sid: t.sid, server: t.server }))
}

function validServer(s: unknown): s is ServerRecord {
  if (!s || typeof s !== 'object') return false
  const r = s as Record<string, unknown>
  if (r.quick) return r.adminQuick === true && typeof r.guestToken === 'string' && r.guestToken !== ''
  return typeof r.id === 'number' && Number.isInteger(r.id) && r.id > 0
}

// The stored list, keeping only well-formed entries with distinct sids.
export function parsePersistedTabs(text: string | null): PersistedTab[] {
  if (!text) return []
  let list: unknown
  try {
    list = JSON.parse(text)
  } catch {
    return []
  }
  if (!Array.isArray(list)) return []
  const seen = new Set<string>()
  const out: PersistedTab[] = []
  for (const item of list) {
    if (!item || typeof item !== 'object') continue
    const { sid, server } = item as { sid?: unknown; server?: unknown }
    if (typeof sid !== 'string' || sid === '' || seen.has(sid) || !validServer(server)) continue
    seen.add(sid)
    out.push({ sid, server: { ...server, sid } })
  }
  return out
}
