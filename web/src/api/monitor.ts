// The monitoring endpoints: snapshots and their history, processes, connections of one interface, and the
// install of the network tool. A saved server is named by its id under /api/servers/{id}/; a quick
// connection (id 0) by its guest token under /api/guest/.
import { api, serverPath, wsURL } from './client'

export interface MonitorTarget {
  serverId: number
  guest: string | null
}

export interface HardwareReading {
  id: string
  name: string
  value: number
}

export interface MemoryInfo {
  total_mb: number
  used_mb: number
  free_mb: number
  available_mb: number
  used_percent: number
}

export interface SwapInfo {
  total_mb: number
  used_mb: number
  free_mb: number
  used_percent: number
}

export interface DiskInfo {
  mount: string
  fs: string
  total_gb: number
  used_gb: number
  free_gb: number
  used_percent: number
}

export interface ServiceStatus {
  name: string
  active: boolean
  state: string
}

export interface NetInfo {
  interface: string
  rx_bps: number
  tx_bps: number
  main?: boolean
}

export interface DiskIOInfo {
  device: string
  rbps: number
  wbps: number
}

export interface TempInfo {
  zone: string
  type: string
  temp_c: number
}

// Lists may come as null when they have no entries.
export interface Snapshot {
  machine_type: string
  fans: HardwareReading[] | null
  power: HardwareReading[] | null
  hostname: string
  os: string
  cpu_model: string
  kernel: string
  uptime: string
  load1: number
  load5: number
  load15: number
  cores: number
  cpu_percent: number
  cpu_ready: boolean
  memory: MemoryInfo
  swap: SwapInfo
  disks: DiskInfo[] | null
  services: ServiceStatus[] | null
  nets: NetInfo[] | null
  disk_io: DiskIOInfo[] | null
  temps: TempInfo[] | null
  error?: string
}

export interface HistorySample {
  t: number
  cpu_percent: number
  mem_percent: number
  swap_percent: number
  load1: number
  rx_bps: number
  tx_bps: number
  disks: { mount: string; used_percent: number }[] | null
  disk_io: DiskIOInfo[] | null
  temps: TempInfo[] | null
}

export interface ProcessInfo {
  pid: number
  user: string
  cpu_percent: number
  mem_percent: number
  rss_mb: number
  command: string
}

export interface ProcessDetail {
  pid: number
  ppid: number
  user: string
  stat: string
  elapsed: string
  cpu_time: string
  vsz_mb: number
  rss_mb: number
  command: string
}

export interface ConnPair {
  source_ip: string
  source_port: number
  dest_ip: string
  dest_port: number
  tx_bps: number
  rx_bps: number
}

export interface ConnectionsResult {
  nic: string
  source?: string
  pairs: ConnPair[] | null
  error?: string
}

export type KillSignal = 'TERM' | 'KILL'

// The interval settings as the server stores them (texts; empty when never set).
export interface MonitorIntervals {
  monitor_interval: string
  monitor_page_interval: string
  process_interval: string
}

function path(t: MonitorTarget, rest: string, query?: Record<string, string>): string {
  const q = query ? '?' + new URLSearchParams(query).toString() : ''
  return serverPath(t.serverId, rest, t.guest) + q
}

const opts = (t: MonitorTarget, signal?: AbortSignal) => ({ guest: t.guest, signal })

export const monitorApi = {
  // Takes a sample now; this is also what feeds the server-side history.
  snapshot: (t: MonitorTarget, signal?: AbortSignal) => api.get<Snapshot>(path(t, 'monitor'), opts(t, signal)),
  history: async (t: MonitorTarget, signal?: AbortSignal) =>
    (await api.get<{ series: HistorySample[] | null }>(path(t, 'monitor/history'), opts(t, signal))).series ?? [],

  processes: async (t: MonitorTarget, o: { limit?: number; search?: string; signal?: AbortSignal } = {}) => {
    const query: Record<string, string> = {}
    if (o.limit !== undefined) query.limit = String(o.limit)
    if (o.search) query.search = o.search
    const answer = await api.get<{ processes: ProcessInfo[] | null }>(path(t, 'processes', query), opts(t, o.signal))
    return answer.processes ?? []
  },
  processDetail: (t: MonitorTarget, pid: number) => api.get<ProcessDetail>(path(t, `processes/${pid}`), opts(t)),
  killProcess: (t: MonitorTarget, pid: number, signal: KillSignal) =>
    api.post<{ ok: boolean }>(path(t, `processes/${pid}/kill`), { signal }, opts(t)),

  connections: (t: MonitorTarget, nic: string, signal?: AbortSignal) =>
    api.get<ConnectionsResult>(path(t, 'monitor/connections', { nic }), opts(t, signal)),
  installNetTool: (t: MonitorTarget) => api.post<{ ok: boolean }>(path(t, 'monitor/install-net-tool'), {}, opts(t)),

  // The interval settings: a guest reads the guest copy, a logged-in user the general settings.
  intervals: (guestMode: boolean, guest: string | null) =>
    guestMode
      ? api.get<MonitorIntervals>('/api/guest/settings', { guest })
      : api.get<MonitorIntervals>('/api/settings', { guest: null }),
}

// The live stream's address on the page's own host.
export function monitorSocketURL(streamPath: string): string {
  return wsURL(streamPath, null)
}
