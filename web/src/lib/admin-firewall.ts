// The pure pieces of the firewall tab: reading the ports field the way the server reads it (so the page can
// show what will be opened, or why not, before sending), a rule's port text, and the firewall's state.
import type { FirewallRule } from '../api/admin'

export interface PortRange {
  start: number
  end: number
}

export const MAX_PORT_RANGES = 100

const PORT_MESSAGE = '端口必须在 1-65535 之间'
const digits = (s: string) => /^[0-9]+$/.test(s)
const validPort = (n: number) => n >= 1 && n <= 65535

export type PortSpec = { ok: true; ranges: PortRange[] } | { ok: false; error: string }

// Single ports and ranges separated by commas (full-width ones too), e.g. "80, 443，8000-8100": duplicates
// dropped, sorted, and overlapping or adjacent ranges merged. The errors are the server's own words.
export function parsePortSpec(typed: string): PortSpec {
  const ranges: PortRange[] = []
  for (const raw of typed.replaceAll('，', ',').split(',')) {
    const tok = raw.trim()
    if (!tok) continue
    const bad = { ok: false as const, error: `端口格式无效: ${JSON.stringify(tok)}` }
    const dash = tok.indexOf('-')
    if (dash < 0) {
      if (!digits(tok)) return bad
      const p = Number(tok)
      if (!validPort(p)) return { ok: false, error: PORT_MESSAGE }
      ranges.push({ start: p, end: p })
      continue
    }
    const a = tok.slice(0, dash)
    const b = tok.slice(dash + 1)
    if (!digits(a) || !digits(b)) return bad
    const start = Number(a)
    const end = Number(b)
    if (!validPort(start)) return { ok: false, error: `端口范围起点无效: ${PORT_MESSAGE}` }
    if (!validPort(end)) return { ok: false, error: `端口范围终点无效: ${PORT_MESSAGE}` }
    if (end < start) return { ok: false, error: `端口范围起点不能大于终点: ${JSON.stringify(tok)}` }
    ranges.push({ start, end })
  }
  if (!ranges.length) return { ok: false, error: '请输入有效的端口或端口范围' }
  ranges.sort((x, y) => x.start - y.start || x.end - y.end)
  const merged: PortRange[] = []
  for (const r of ranges) {
    const last = merged[merged.length - 1]
    if (last && r.start <= last.end + 1) last.end = Math.max(last.end, r.end)
    else merged.push({ ...r })
  }
  if (merged.length > MAX_PORT_RANGES) return { ok: false, error: `端口数量过多（最多 ${MAX_PORT_RANGES} 个）` }
  return { ok: true, ranges: merged }
}

export function rangeText(r: PortRange): string {
  return r.start === r.end ? String(r.start) : `${r.start}-${r.end}`
}

// The port text of a rule: "8080", or "8000-8100" for a range (also what deleting it names).
export function ruleText(r: FirewallRule): string {
  const end = r.port_end && r.port_end !== r.port ? r.port_end : r.port
  return rangeText({ start: r.port, end })
}

// Whether some rule opens `port` for `proto`.
export function rulesOpen(rules: FirewallRule[] | null, port: number, proto: string): boolean {
  return (rules ?? []).some((r) => r.proto === proto && port >= r.port && port <= (r.port_end || r.port))
}

// ufw says "active", firewalld "running", iptables "active"; anything else (and an unread status) is off.
export function firewallRunning(status: string): boolean {
  return status === 'active' || status === 'running'
}

// The start of the server's answer when none of ufw, firewalld and iptables is there: not a failure of the
// page, but the cue to offer an install.
const NO_FIREWALL = '未检测到可用的防火墙'

export function isNoFirewall(message: string): boolean {
  return message.startsWith(NO_FIREWALL)
}
