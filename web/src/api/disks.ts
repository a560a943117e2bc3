// The disks of one server: the listing of block devices with what may be done to each, and the operations that
// change them (mount, unmount, format, a new partition table, creating, growing and deleting partitions). A saved
// server is named by its id under /api/servers/{id}/disks; a quick connection (id 0) by its guest token under
// /api/guest/disks. Every operation reads the listing afresh on the server and refuses with a 400 and its reason.
import { api, serverPath } from './client'
import type { MonitorTarget } from './monitor'

export interface Device {
  name: string
  // "disk", "part", or any other type lsblk reports ("lvm", "loop", "rom", "crypt", "raid1", ...).
  type: string
  size_bytes: number
  // In 512-byte sectors; absent when 0 (unknown, or a whole disk).
  start_sector?: number
  // Disks only: "gpt", "dos", ...
  part_table?: string
  // Disks only: unpartitioned bytes.
  free_bytes?: number
  model?: string
  fstype?: string
  label?: string
  uuid?: string
  parent?: string
  mount_point?: string
  // Usage of the mounted filesystem, in GiB.
  total_gb?: number
  used_gb?: number
  free_gb?: number
  used_percent?: number
  mountable: boolean
  formattable: boolean
  deletable: boolean
  extendable?: boolean
  max_extend_bytes?: number
  // Mounted on a path the system needs ("/", "/boot", "/usr", ...).
  protected: boolean
  in_fstab: boolean
}

export type FsType = 'ext4' | 'xfs' | 'btrfs'
export type PartTable = 'gpt' | 'dos'
export type SizeMode = 'remaining' | 'specified'

export interface DiskStatus {
  user: string
  // The login user is root or may use sudo without a password: only then can anything change.
  can_sudo: boolean
  // Which mkfs tools the server has.
  format_tools: Partial<Record<FsType, boolean>>
  devices: Device[] | null
  error?: string
}

export interface MountRequest {
  name: string
  mount_point: string
  persistent: boolean
}

export interface FormatRequest {
  name: string
  fstype: FsType
  // Empty: not mounted afterwards.
  mount_point: string
  persistent: boolean
}

export interface CreatePartitionRequest {
  disk: string
  // Gigabytes of 10^9 bytes; not read for "remaining".
  size_gb: number
  size_mode: SizeMode | ''
  // Only for a disk without a table yet: the table written first ("" gives gpt).
  part_table: PartTable | ''
  // Empty: the partition is left unformatted.
  fstype: FsType | ''
  mount_point: string
  persistent: boolean
}

export interface ResizePartitionRequest {
  size_mode: SizeMode
  // The new total size in gigabytes of 10^9 bytes, for "specified".
  size_gb: number
}

function path(t: MonitorTarget, rest = ''): string {
  return serverPath(t.serverId, rest ? `disks/${rest}` : 'disks', t.guest)
}

const opts = (t: MonitorTarget, signal?: AbortSignal) => ({ guest: t.guest, signal })
const part = (name: string) => `partitions/${encodeURIComponent(name)}`
type Done = { ok: boolean }

export const disksApi = {
  status: (t: MonitorTarget, signal?: AbortSignal) => api.get<DiskStatus>(path(t), opts(t, signal)),
  mount: (t: MonitorTarget, req: MountRequest) => api.post<Done>(path(t, 'mount'), req, opts(t)),
  // The device's current mount point is unmounted, and its /etc/fstab lines removed.
  unmount: (t: MonitorTarget, name: string) => api.post<Done>(path(t, 'unmount'), { name, mount_point: '' }, opts(t)),
  format: (t: MonitorTarget, req: FormatRequest) => api.post<Done>(path(t, 'format'), req, opts(t)),
  partitionTable: (t: MonitorTarget, disk: string, table: PartTable) =>
    api.post<Done>(path(t, 'partition-table'), { disk, part_table: table }, opts(t)),
  createPartition: (t: MonitorTarget, req: CreatePartitionRequest) => api.post<Done>(path(t, 'partitions'), req, opts(t)),
  deletePartition: (t: MonitorTarget, name: string) => api.del<Done>(path(t, part(name)), opts(t)),
  resizePartition: (t: MonitorTarget, name: string, req: ResizePartitionRequest) =>
    api.post<Done>(path(t, `${part(name)}/resize`), { name, ...req }, opts(t)),
}
