// The pure pieces of the services tab: what state a unit is in, the list's filters and search, and the line
// count of a log request.
import type { ServiceAction, ServiceEntry } from '../api/admin'

export const SERVICE_ACTION_LABEL: Record<ServiceAction, string> = {
  start: '启动',
  stop: '停止',
  restart: '重启',
  reload: '重载',
  enable: '开机自启',
  disable: '取消自启',
}

export type ServiceFilter = 'all' | 'active' | 'failed' | 'inactive'

export const SERVICE_FILTERS: { id: ServiceFilter; label: string }[] = [
  { id: 'all', label: '全部' },
  { id: 'active', label: '运行中' },
  { id: 'failed', label: '失败' },
  { id: 'inactive', label: '未运行' },
]

// A unit's state for the filters: running (also while it starts or reloads), failed, or anything else.
export function serviceState(s: Pick<ServiceEntry, 'active'>): Exclude<ServiceFilter, 'all'> {
  if (s.active === 'active' || s.active === 'activating' || s.active === 'reloading') return 'active'
  if (s.active === 'failed') return 'failed'
  return 'inactive'
}

// The units of one filter whose name or description holds the search text (any letter case), in listing
// order.
// How each state is coloured.
export const STATE_PILL = { active: 'on', failed: 'bad', inactive: 'off' } as const

export function filterServices(list: ServiceEntry[], filter: ServiceFilter, search: string): ServiceEntry[] {
  const q = search.trim().toLowerCase()
  return list.filter(
    (s) =>
      (filter === 'all' || serviceState(s) === filter) &&
      (!q || s.name.toLowerCase().includes(q) || s.description.toLowerCase().includes(q)),
  )
}

export function countServices(list: ServiceEntry[]): Record<ServiceFilter, number> {
  const n: Record<ServiceFilter, number> = { all: list.length, active: 0, failed: 0, inactive: 0 }
  for (const s of list) n[serviceState(s)]++
  return n
}

// Whether enabling or disabling applies: units without an install section ("static", "indirect", ...)
// cannot be switched either way.
export function canToggleEnabled(s: Pick<ServiceEntry, 'enabled'>): boolean {
  return s.enabled === 'enabled' || s.enabled === 'disabled'
}

export const LOG_TAIL = { min: 1, max: 1000, def: 200 }

// The line count of a log request: a whole number from 1 to 1000; anything else is null.
export function logTail(value: number | null | undefined): number | null {
  if (typeof value !== 'number' || !Number.isInteger(value)) return null
  return value >= LOG_TAIL.min && value <= LOG_TAIL.max ? value : null
}
