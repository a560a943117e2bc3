// The pure pieces of the login-log tab: the query string of a log request with its time bounds, and which
// addresses can be banned.

export type LoginStatus = 'all' | 'success' | 'fail'

export const LOGIN_STATUSES: { id: LoginStatus; label: string }[] = [
  { id: 'all', label: '全部' },
  { id: 'success', label: '成功' },
  { id: 'fail', label: '失败' },
]

export const PAGE_SIZES = [20, 50, 100, 200]

export interface LoginLogQuery {
  // Milliseconds since the epoch, both bounds inclusive; null: no bound.
  from: number | null
  to: number | null
  status: LoginStatus
  page: number
  pageSize: number
  // A rotated log file to read instead of the live logs; '' for the live ones.
  archive: string
  // Collect afresh instead of taking the server's cached answer.
  force: boolean
}

const pad = (n: number, width = 2) => String(Math.trunc(Math.abs(n))).padStart(width, '0')

// A moment as RFC 3339 text to the second in this browser's zone, e.g. 2024-05-01T10:30:00+08:00: the
// offset makes it mean the same moment to the server whatever zone that runs in.
export function rfc3339(ms: number): string {
  const d = new Date(ms)
  const off = -d.getTimezoneOffset()
  const zone = off === 0 ? 'Z' : `${off > 0 ? '+' : '-'}${pad(off / 60)}:${pad(off % 60)}`
  return (
    `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}` +
    `T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}${zone}`
  )
}

const bound = (ms: number | null): ms is number => ms !== null && Number.isFinite(ms)

// The query string of GET .../monitor/ssh-login-logs: only what differs from the server's defaults is sent,
// page and page size always.
export function loginLogQuery(q: LoginLogQuery): URLSearchParams {
  const p = new URLSearchParams()
  if (bound(q.from)) p.set('from', rfc3339(q.from))
  if (bound(q.to)) p.set('to', rfc3339(q.to))
  if (q.status !== 'all') p.set('status', q.status)
  p.set('page', String(Math.max(1, Math.trunc(q.page) || 1)))
  p.set('page_size', String(Math.min(200, Math.max(1, Math.trunc(q.pageSize) || 50))))
  if (q.archive) p.set('archive', q.archive)
  if (q.force) p.set('force', '1')
  return p
}

// A plain IPv4 or IPv6 address, without a prefix length or zone: what the server bans.
export function isPlainIP(text: string): boolean {
  const s = text.trim()
  if (/^\d{1,3}(\.\d{1,3}){3}$/.test(s)) return s.split('.').every((x) => Number(x) <= 255 && (x === '0' || !x.startsWith('0')))
  if (!s.includes(':') || !/^[0-9A-Fa-f:.]+$/.test(s)) return false
  try {
    return new URL(`http://[${s}]/`).hostname.length > 2
  } catch {
    return false
  }
}
