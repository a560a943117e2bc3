// The pure pieces of the disk tab: the checks a mount point, a new partition or a grown one passes before it is
// sent (the server makes the same ones and answers with the same words), the listing laid out as disks with
// their partitions, what each device offers, and how sizes read.
import type { CreatePartitionRequest, Device, DiskStatus, FsType, PartTable, SizeMode } from '../api/disks'
import { utf8Length } from './admin-cron'
import { formatBytes } from './monitor-stream'

// ---- the server's rules

// Mount points the server never mounts on, unmounts or formats.
export const PROTECTED_MOUNT_POINTS: readonly string[] = ['/', '/boot', '/boot/efi', '/etc', '/usr', '/proc', '/sys', '/dev', '/run']

export const FS_TYPES: readonly FsType[] = ['ext4', 'xfs', 'btrfs']
export const PART_TABLES: readonly PartTable[] = ['gpt', 'dos']

const MOUNT_POINT_MAX_BYTES = 4096
// Control characters, the space and DEL; characters above 127 are allowed.
const BLANK_OR_CONTROL = /[\x00-\x20\x7f]/

// The path a mount point names: repeated slashes folded, "." dropped and ".." resolved, no trailing slash.
export function cleanPath(p: string): string {
  const parts: string[] = []
  for (const seg of p.split('/')) {
    if (seg === '' || seg === '.') continue
    if (seg === '..') parts.pop()
    else parts.push(seg)
  }
  return '/' + parts.join('/')
}

// Why the server would refuse this mount point, in its words; '' when it takes it. A path that only spells a
// protected one differently ("/boot/", "//usr", "/mnt/../etc") is refused like the protected path itself.
export function mountPointProblem(mp: string): string {
  if (!mp.startsWith('/')) return '挂载点必须是绝对路径'
  if (utf8Length(mp) > MOUNT_POINT_MAX_BYTES || BLANK_OR_CONTROL.test(mp)) return '挂载点不能包含空白或控制字符'
  if (PROTECTED_MOUNT_POINTS.includes(cleanPath(mp))) return `挂载点 ${mp} 是系统关键路径，不允许操作`
  return ''
}

// The filesystems the server can make: those whose mkfs tool it has (all three when it reported none).
export function formatChoices(tools: DiskStatus['format_tools'] | null | undefined): FsType[] {
  const reported = FS_TYPES.filter((f) => tools?.[f] !== undefined)
  return reported.length ? FS_TYPES.filter((f) => tools?.[f] === true) : [...FS_TYPES]
}

// ---- sizes

// The gigabyte of the requests: 10^9 bytes.
export const GB = 1e9
const SECTOR = 512
const MIB = 2 ** 20

// Bytes in the requests' gigabytes, as the server words its limits ("0.40 GB").
export function decimalGB(bytes: number): string {
  return `${(bytes / GB).toFixed(2)} GB`
}

// A size of the listing in binary units ("1 GB" is 2^30 bytes, as everywhere else on the monitor page).
export function sizeText(bytes: number | undefined): string {
  return bytes ? formatBytes(bytes) : '—'
}

// ---- the listing laid out

// One line under a disk: a partition, or another device (an LVM volume, a mapping) at its depth below the disk.
export interface DeviceRow {
  device: Device
  depth: number
  // A partition of the disk itself; other devices are listed plainly, without actions.
  partition: boolean
}

export interface DiskGroup {
  disk: Device
  // The disk's partitions in start order, each followed by what sits on it, then what sits on the disk directly.
  rows: DeviceRow[]
  // Some partition of the disk is mounted: the kernel cannot re-read its table, so nothing is created or deleted.
  partitionMounted: boolean
}

export interface DiskLayout {
  disks: DiskGroup[]
  // Devices that hang from no disk (loop devices, optical drives, ...), each followed by what sits on it.
  others: DeviceRow[]
}

const byName = new Intl.Collator('en', { numeric: true }).compare

// Partitions by their first sector (those without one last), then by name; other devices keep listing order.
function childOrder(a: Device, b: Device): number {
  const pa = a.type === 'part'
  const pb = b.type === 'part'
  if (pa !== pb) return pa ? -1 : 1
  if (!pa) return 0
  const sa = a.start_sector ?? Infinity
  const sb = b.start_sector ?? Infinity
  return sa !== sb ? (sa < sb ? -1 : 1) : byName(a.name, b.name)
}

export const isMounted = (d: Device) => !!d.mount_point

export function layoutDevices(devices: readonly Device[] | null | undefined): DiskLayout {
  const list = devices ?? []
  const names = new Set(list.map((d) => d.name))
  const children = new Map<string, Device[]>()
  for (const d of list) {
    if (!d.parent || !names.has(d.parent)) continue
    const siblings = children.get(d.parent) ?? []
    siblings.push(d)
    children.set(d.parent, siblings)
  }
  for (const siblings of children.values()) siblings.sort(childOrder)

  // The devices below `top`, depth first; a name already on the path is not entered again.
  function below(top: Device, disk: boolean): DeviceRow[] {
    const rows: DeviceRow[] = []
    const walk = (d: Device, depth: number, path: Set<string>) => {
      for (const c of children.get(d.name) ?? []) {
        if (path.has(c.name)) continue
        rows.push({ device: c, depth, partition: disk && depth === 1 && c.type === 'part' })
        walk(c, depth + 1, new Set(path).add(c.name))
      }
    }
    walk(top, 1, new Set([top.name]))
    return rows
  }

  const disks: DiskGroup[] = []
  const others: DeviceRow[] = []
  for (const d of list) {
    if (d.type === 'disk') {
      const rows = below(d, true)
      disks.push({ disk: d, rows, partitionMounted: rows.some((r) => r.partition && isMounted(r.device)) })
    } else if (!d.parent || !names.has(d.parent)) {
      others.push({ device: d, depth: 0, partition: false }, ...below(d, false))
    }
  }
  return { disks, others }
}

// ---- what a device offers

export interface DeviceActions {
  mount: boolean
  unmount: boolean
  format: boolean
  // Disks only: a new, empty partition table.
  partitionTable: boolean
  createPartition: boolean
  grow: boolean
  remove: boolean
}

export type DiskAction = keyof DeviceActions

// The listing counts as free what no partition can use: the first MiB of a partitioned disk (its table, then
// alignment: partitions start on MiB boundaries) and the GPT's backup copy at its end. A partition grows only
// by a MiB at least, and a new one needs more free space than those two leave.
export const MIN_GROW_BYTES = MIB
export const MIN_FREE_BYTES = 2 * MIB

const NONE: DeviceActions = {
  mount: false,
  unmount: false,
  format: false,
  partitionTable: false,
  createPartition: false,
  grow: false,
  remove: false,
}

// What the disk itself offers. A disk holding anything (a partition, an LVM volume) is never formatted whole nor
// given a new table; a new partition needs usable free space, no mounted partition, and a disk that is either
// blank or partitioned with a table the listing could read: writing a first table over a filesystem that fills
// the disk, or over partitions whose table went unread, would erase them.
export function diskActions(g: DiskGroup): DeviceActions {
  const d = g.disk
  const bare = g.rows.length === 0
  const mounted = isMounted(d)
  return {
    ...NONE,
    mount: d.mountable,
    unmount: mounted && !d.protected,
    format: d.formattable && bare && !mounted,
    partitionTable: bare && !mounted && !d.protected,
    createPartition:
      !mounted && !g.partitionMounted && (d.free_bytes ?? 0) >= MIN_FREE_BYTES && (d.part_table ? true : bare && !d.fstype),
  }
}

// What a row under a disk offers: partitions of the disk only, as the listing allows.
export function rowActions(row: DeviceRow): DeviceActions {
  if (!row.partition) return NONE
  const p = row.device
  return {
    ...NONE,
    mount: p.mountable,
    unmount: isMounted(p) && !p.protected,
    format: p.formattable && !isMounted(p),
    grow: p.extendable === true && (p.max_extend_bytes ?? 0) >= MIN_GROW_BYTES,
    remove: p.deletable,
  }
}

// ---- new partitions

export interface CreateForm {
  sizeMode: SizeMode
  // Gigabytes of 10^9 bytes, for "specified".
  sizeGB: number | null
  // For a disk without a table only.
  table: PartTable
  fstype: FsType | ''
  mountPoint: string
  persistent: boolean
}

export function createRequest(disk: Device, f: CreateForm): CreatePartitionRequest {
  const mount = f.mountPoint.trim()
  return {
    disk: disk.name,
    size_gb: f.sizeMode === 'specified' ? (f.sizeGB ?? 0) : 0,
    size_mode: f.sizeMode,
    part_table: disk.part_table ? '' : f.table,
    fstype: f.fstype,
    mount_point: mount,
    persistent: mount !== '' && f.persistent,
  }
}

// Why the server would refuse this new partition, in its words; '' when it would go ahead.
export function createProblem(req: CreatePartitionRequest, disk: Device): string {
  if (req.mount_point && !req.fstype) return '创建后挂载时必须选择文件系统'
  if (req.mount_point) {
    const bad = mountPointProblem(req.mount_point)
    if (bad) return bad
  }
  if (req.size_mode === 'remaining') return ''
  if (!(req.size_gb > 0)) return '分区大小必须大于 0'
  const free = disk.free_bytes ?? 0
  if (Math.round(req.size_gb * GB) > free) return `分区大小超过剩余空间 ${decimalGB(free)}`
  return ''
}

// The bytes a new partition takes: the free space for "remaining", else the size asked, rounded up to whole MiB
// as fdisk is given it.
export function createdBytes(req: CreatePartitionRequest, disk: Device): number {
  if (req.size_mode === 'remaining') return disk.free_bytes ?? 0
  return Math.ceil(Math.round(req.size_gb * GB) / MIB) * MIB
}

// ---- growing a partition

export interface GrowPlan {
  // The partition's size once grown, in bytes; 0 when the request would be refused.
  bytes: number
  problem: string
}

// The size partition `p` grows to ("remaining": up to the next partition or the disk's end; "specified": the
// given total, rounded up to whole sectors), or why the server would refuse it, in its words.
export function growPlan(p: Device, mode: SizeMode, sizeGB: number | null): GrowPlan {
  const max = p.max_extend_bytes ?? 0
  const current = p.size_bytes
  if (mode === 'remaining') return { bytes: current + max, problem: '' }
  if (sizeGB === null || !(sizeGB > 0)) return { bytes: 0, problem: '扩容后大小必须大于 0' }
  const sectors = Math.ceil(Math.round(sizeGB * GB) / SECTOR)
  const currentSectors = Math.floor(current / SECTOR)
  if (sectors <= currentSectors) return { bytes: 0, problem: `扩容后大小必须大于当前分区大小 ${decimalGB(current)}` }
  if (sectors > currentSectors + Math.floor(max / SECTOR))
    return { bytes: 0, problem: `扩容后大小超过可扩容上限，最多可扩容 ${decimalGB(max)}` }
  return { bytes: sectors * SECTOR, problem: '' }
}
