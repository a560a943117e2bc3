// The pure pieces of the monitor views: the live stream's address, its reconnect schedule and messages, the
// refresh intervals from the settings, the order of interfaces and processes, history series for the charts,
// and how figures read.
import type { HistorySample, NetInfo, ProcessInfo, Snapshot } from '../api/monitor'

// ---- reconnecting

const RECONNECT_BASE_MS = 3000
const RECONNECT_MAX_MS = 30000

// The wait before the n-th consecutive reconnect attempt (n from 0): 3 s, 6 s, 12 s, 24 s, then 30 s.
export function reconnectDelay(n: number): number {
  const attempt = Number.isFinite(n) && n > 0 ? Math.floor(n) : 0
  return Math.min(RECONNECT_BASE_MS * 2 ** attempt, RECONNECT_MAX_MS)
}

// ---- intervals

type Settings = Partial<Record<'monitor_interval' | 'monitor_page_interval' | 'process_interval', unknown>> | null

// A whole number of seconds from a setting, or the default when it is missing, not an integer or out of range.
export function readInterval(value: unknown, min: number, max: number, def: number): number {
  let n: number
  if (typeof value === 'number') n = value
  else if (typeof value === 'string' && /^\s*\d+\s*$/.test(value)) n = Number(value)
  else return def
  return Number.isInteger(n) && n >= min && n <= max ? n : def
}

// The live stream's pace: snapshots every "monitor_interval", process lists every "process_interval".
export function streamIntervals(s: Settings): { interval: number; pinterval: number } {
  return {
    interval: readInterval(s?.monitor_interval, 1, 60, 2),
    pinterval: readInterval(s?.process_interval, 2, 60, 5),
  }
}

// The monitor page's pace: the overview and connections every "monitor_page_interval", the process tab
// every "process_interval".
export function pageIntervals(s: Settings): { page: number; process: number } {
  return {
    page: readInterval(s?.monitor_page_interval, 1, 600, 5),
    process: readInterval(s?.process_interval, 2, 60, 5),
  }
}

// ---- the stream

// The stream's path: a saved server by id, a quick connection as server 0 with its guest token.
export function streamPath(serverId: number, guest: string | null, interval: number, pinterval: number): string {
  const pace = `interval=${interval}&pinterval=${pinterval}`
  if (guest) return `/ws/monitor/0?guest=${encodeURIComponent(guest)}&${pace}`
  return `/ws/monitor/${serverId}?${pace}`
}

// The key under which views share one stream: the server id, or "0" for a quick connection (with its token,
// so two quick connections never share).
export function streamKey(serverId: number, guest: string | null): string {
  return guest ? `0:${guest}` : String(serverId)
}

export type StreamMessage =
  | { kind: 'processes'; processes: ProcessInfo[]; error: string }
  | { kind: 'failure'; error: string }
  | { kind: 'snapshot'; snapshot: Snapshot }

// What one text message of the stream is: a process list, the connection's failure (an object holding only
// "error", sent once before the server closes), or a snapshot. Anything else is null.
export function classifyMessage(text: string): StreamMessage | null {
  let m: unknown
  try {
    m = JSON.parse(text)
  } catch {
    return null
  }
  if (!m || typeof m !== 'object' || Array.isArray(m)) return null
  const o = m as Record<string, unknown>
  if (o.type === 'processes') {
    const error = typeof o.error === 'string' ? o.error : ''
    const list = Array.isArray(o.processes) ? (o.processes as ProcessInfo[]) : []
    return { kind: 'processes', processes: error ? [] : sortProcesses(list), error }
  }
  const keys = Object.keys(o)
  if (keys.length === 1 && keys[0] === 'error') return { kind: 'failure', error: String(o.error) }
  return { kind: 'snapshot', snapshot: o as unknown as Snapshot }
}

const quiet = (n: NetInfo) => !n.rx_bps && !n.tx_bps

// The network entries to show for a new snapshot. A fresh sampler on the server lists every interface with
// zero rates at first; when that happens while the previous snapshot had entries, those are kept so the
// figures do not drop to nothing for one sample. An empty list means no interface carried traffic: the
// previous interfaces stay listed, at zero.
export function keepNetworkEntries(prev: NetInfo[] | null | undefined, next: NetInfo[] | null | undefined): NetInfo[] {
  const before = prev ?? []
  const now = next ?? []
  if (before.length === 0) return now
  if (now.length === 0) return before.map((n) => ({ ...n, rx_bps: 0, tx_bps: 0 }))
  if (now.every(quiet)) return before
  return now
}

// Interfaces by traffic (received + sent), highest first; equal ones keep their order.
export function orderByTraffic(nets: NetInfo[] | null | undefined): NetInfo[] {
  return [...(nets ?? [])].sort((a, b) => b.rx_bps + b.tx_bps - (a.rx_bps + a.tx_bps))
}

// The interface to show when the user has not chosen one (or the chosen one is gone): the main one, else the
// busiest.
export function defaultInterface(nets: NetInfo[], chosen: string): string {
  if (chosen && nets.some((n) => n.interface === chosen)) return chosen
  return (nets.find((n) => n.main) ?? orderByTraffic(nets)[0])?.interface ?? ''
}

// Processes by CPU, highest first; equal ones keep their order.
export function sortProcesses(list: ProcessInfo[]): ProcessInfo[] {
  return [...list].sort((a, b) => (b.cpu_percent ?? 0) - (a.cpu_percent ?? 0))
}

// ---- history series for the charts

export interface HistorySeries {
  t: number[]
  cpu: (number | null)[]
  mem: (number | null)[]
  swap: (number | null)[]
  rx: (number | null)[]
  tx: (number | null)[]
  read: (number | null)[]
  write: (number | null)[]
}

// A sample whose collection failed holds only zeros; a working server always reports some memory.
function failedSample(x: HistorySample): boolean {
  return !x.mem_percent && !x.cpu_percent && !(x.disks ?? []).length
}

// Columns of the history for the charts; disk throughput is summed over the devices of each sample. Failed
// samples, and the time between samples further apart than `gapSeconds` (nobody was watching), are gaps
// rather than lines through zero.
export function historySeries(samples: HistorySample[], gapSeconds = Infinity): HistorySeries {
  const s: HistorySeries = { t: [], cpu: [], mem: [], swap: [], rx: [], tx: [], read: [], write: [] }
  const push = (t: number, v: (number | null)[]) => {
    s.t.push(t)
    ;[s.cpu, s.mem, s.swap, s.rx, s.tx, s.read, s.write].forEach((col, i) => col.push(v[i]))
  }
  let prev: number | null = null
  for (const x of samples) {
    if (prev !== null && x.t - prev > gapSeconds) push((prev + x.t) / 2, [null, null, null, null, null, null, null])
    prev = x.t
    if (failedSample(x)) {
      push(x.t, [null, null, null, null, null, null, null])
      continue
    }
    let r = 0
    let w = 0
    for (const d of x.disk_io ?? []) {
      r += d.rbps
      w += d.wbps
    }
    push(x.t, [x.cpu_percent, x.mem_percent, x.swap_percent, x.rx_bps, x.tx_bps, r, w])
  }
  return s
}

// ---- how figures read

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB']

function scaled(n: number, first: number): string {
  let v = n
  let i = first
  while (v >= 1024 && i < UNITS.length - 1) {
    v /= 1024
    i++
  }
  const digits = i === 0 || Number.isInteger(v) ? 0 : v < 10 ? 2 : v < 100 ? 1 : 0
  return `${v.toFixed(digits)} ${UNITS[i]}`
}

export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n < 0) return '-'
  return scaled(n, 0)
}

export function formatRate(bps: number): string {
  if (!Number.isFinite(bps) || bps < 0) return '-'
  return `${scaled(bps, 0)}/s`
}

// MiB figures of the snapshot (memory) as a size.
export function formatMB(mb: number): string {
  if (!Number.isFinite(mb) || mb < 0) return '-'
  return scaled(mb, 2)
}

export function formatGB(gb: number): string {
  return formatMB(gb * 1024)
}

export function formatPercent(p: number): string {
  if (!Number.isFinite(p)) return '-'
  return `${p.toFixed(1)}%`
}

// A percentage for a bar's width: 0 to 100.
export function barPercent(p: number): number {
  if (!Number.isFinite(p)) return 0
  return Math.min(100, Math.max(0, p))
}

// The colour level of a usage figure.
export function usageLevel(p: number): 'ok' | 'warn' | 'high' {
  if (p >= 90) return 'high'
  if (p >= 70) return 'warn'
  return 'ok'
}

// ---- the monitor page

export const MONITOR_TABS = [
  { id: 'overview', label: '概览' },
  { id: 'disk-mounts', label: '磁盘挂载' },
  { id: 'connections', label: '连接' },
  { id: 'process', label: '进程' },
  { id: 'services', label: '服务' },
  { id: 'firewall', label: '防火墙' },
  { id: 'cron', label: '定时任务' },
  { id: 'docker', label: 'Docker' },
  { id: 'ssh-login-logs', label: '登录日志' },
] as const

export type MonitorTabId = (typeof MONITOR_TABS)[number]['id']

// The tab named by the page's "tab" query parameter; anything unknown gives the first.
export function tabFromQuery(value: unknown): MonitorTabId {
  const v = Array.isArray(value) ? value[0] : value
  return MONITOR_TABS.find((t) => t.id === v)?.id ?? MONITOR_TABS[0].id
}

// The page's server id: a decimal number, 0 for the quick connection; null when it is not one.
export function parseServerId(value: unknown): number | null {
  const v = Array.isArray(value) ? value[0] : value
  if (typeof v !== 'string' || !/^\d{1,15}$/.test(v)) return null
  return Number(v)
}
