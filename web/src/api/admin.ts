// The administration endpoints of one server: systemd units, the login user's crontab, the firewall, and the
// SSH login records with address bans. A saved server is named by its id under /api/servers/{id}/; a quick
// connection (id 0) by its guest token under /api/guest/.
import { api, serverPath } from './client'
import type { MonitorTarget } from './monitor'

// ---- services

export interface ServiceEntry {
  name: string
  load: string
  active: string
  sub: string
  // What `systemctl is-enabled` printed ("enabled", "disabled", "static", ...), or "unknown".
  enabled: string
  description: string
}

export type ServiceAction = 'start' | 'stop' | 'restart' | 'reload' | 'enable' | 'disable'

// ---- crontab

// The crontab's lines as stored, comments and blank ones included; line k is element k - 1. null: the user has
// no crontab at all.
export type CrontabLines = string[] | null

// ---- firewall

export interface FirewallRule {
  port: number
  port_end?: number
  proto: string
  comment?: string
}

export interface FirewallInfo {
  backend: 'ufw' | 'firewalld' | 'iptables' | string
  status: string
  rules: FirewallRule[] | null
}

export type Proto = 'tcp' | 'udp'

// ---- SSH login records

export interface SSHLoginLog {
  ip: string
  user: string
  success: boolean
  time: string
}

export interface SSHLoginLogsResult {
  logs: SSHLoginLog[]
  total: number
  page: number
  page_size: number
  success_count: number
  failed_count: number
  first_time?: string
  last_time?: string
  source?: string
  error?: string
}

export interface SSHLogArchivesResult {
  archives: string[] | null
  error?: string
}

function path(t: MonitorTarget, rest: string, query?: URLSearchParams): string {
  const q = query && [...query.keys()].length ? '?' + query.toString() : ''
  return serverPath(t.serverId, rest, t.guest) + q
}

const opts = (t: MonitorTarget, signal?: AbortSignal) => ({ guest: t.guest, signal })
const unit = (name: string) => `services/${encodeURIComponent(name)}`

export const adminApi = {
  services: async (t: MonitorTarget, signal?: AbortSignal) =>
    (await api.get<{ services: ServiceEntry[] | null }>(path(t, 'services'), opts(t, signal))).services ?? [],
  serviceAction: (t: MonitorTarget, name: string, action: ServiceAction) =>
    api.post<{ ok: boolean; name: string; action: string }>(path(t, `${unit(name)}/action`), { action }, opts(t)),
  serviceStatus: async (t: MonitorTarget, name: string, signal?: AbortSignal) =>
    (await api.get<{ name: string; status: string }>(path(t, `${unit(name)}/status`), opts(t, signal))).status,
  serviceLogs: async (t: MonitorTarget, name: string, tail: number, signal?: AbortSignal) =>
    (
      await api.get<{ name: string; logs: string }>(
        path(t, `${unit(name)}/logs`, new URLSearchParams({ tail: String(tail) })),
        opts(t, signal),
      )
    ).logs,

  crontab: async (t: MonitorTarget, signal?: AbortSignal): Promise<CrontabLines> =>
    (await api.get<{ lines: string[] | null }>(path(t, 'crontab'), opts(t, signal))).lines,
  addCronLine: (t: MonitorTarget, line: string) => api.post<{ ok: boolean }>(path(t, 'crontab'), { line }, opts(t)),
  editCronLine: (t: MonitorTarget, n: number, line: string) =>
    api.put<{ ok: boolean }>(path(t, `crontab/${n}`), { line }, opts(t)),
  deleteCronLine: (t: MonitorTarget, n: number) => api.del<{ ok: boolean }>(path(t, `crontab/${n}`), opts(t)),

  firewall: (t: MonitorTarget, signal?: AbortSignal) => api.get<FirewallInfo>(path(t, 'firewall'), opts(t, signal)),
  // `ports` as typed: single ports and ranges separated by commas ("80, 443，8000-8100").
  openPorts: (t: MonitorTarget, ports: string, proto: Proto, comment: string) =>
    api.post<{ ok: boolean }>(path(t, 'firewall'), { ports, proto, comment }, opts(t)),
  // `ports` is one port or one range ("8000-8100").
  deleteRule: (t: MonitorTarget, ports: string, proto: string) =>
    api.del<{ ok: boolean }>(path(t, `firewall/rules/${encodeURIComponent(ports)}/${encodeURIComponent(proto)}`), opts(t)),
  firewallService: (t: MonitorTarget, which: 'start' | 'stop') =>
    api.post<{ ok: boolean }>(path(t, `firewall/${which}`), {}, opts(t)),
  installFirewall: (t: MonitorTarget) =>
    api.post<{ backend: string; installed: boolean }>(path(t, 'firewall/install'), {}, opts(t)),

  // `query` is built by loginLogQuery (lib/admin-logs).
  loginLogs: (t: MonitorTarget, query: URLSearchParams, signal?: AbortSignal) =>
    api.get<SSHLoginLogsResult>(path(t, 'monitor/ssh-login-logs', query), opts(t, signal)),
  logArchives: (t: MonitorTarget, signal?: AbortSignal) =>
    api.get<SSHLogArchivesResult>(path(t, 'monitor/ssh-login-logs/archives'), opts(t, signal)),
  ban: (t: MonitorTarget, ip: string) =>
    api.post<{ ok: boolean }>(path(t, 'monitor/ssh-login-logs/ban'), { ip }, opts(t)),
  unban: (t: MonitorTarget, ip: string) =>
    api.post<{ ok: boolean }>(path(t, 'monitor/ssh-login-logs/unban'), { ip }, opts(t)),
  banned: async (t: MonitorTarget, signal?: AbortSignal) =>
    (await api.get<{ ips: string[] | null }>(path(t, 'monitor/ssh-login-logs/banned'), opts(t, signal))).ips ?? [],
}
