import { describe, expect, it } from 'vitest'
import type { Device } from '../api/disks'
import {
  cleanPath,
  createProblem,
  createRequest,
  createdBytes,
  diskActions,
  formatChoices,
  growPlan,
  layoutDevices,
  mountPointProblem,
  rowActions,
  type CreateForm,
  type DiskGroup,
} from './disks'

const GiB = 2 ** 30

function dev(name: string, type: string, more: Partial<Device> = {}): Device {
  return { name, type, size_bytes: GiB, mountable: false, formattable: false, deletable: false, protected: false, in_fstab: false, ...more }
}

// A server as lsblk lists it: a system disk with EFI, /boot and an LVM volume for /, a data disk whose
// partitions are numbered against their order on the disk (one mounted), a disk that is one filesystem (the
// root), a blank disk, a loop device and an optical drive.
const LISTING: Device[] = [
  dev('sda', 'disk', { size_bytes: 100e9, part_table: 'gpt', model: 'QEMU HARDDISK' }),
  dev('sda1', 'part', { parent: 'sda', start_sector: 2048, fstype: 'vfat', mount_point: '/boot/efi', protected: true, in_fstab: true }),
  dev('sda2', 'part', { parent: 'sda', start_sector: 1050624, fstype: 'ext4', mount_point: '/boot', protected: true, in_fstab: true }),
  dev('sda3', 'part', { parent: 'sda', start_sector: 5244928, fstype: 'LVM2_member' }),
  dev('ubuntu--vg-root', 'lvm', { parent: 'sda3', fstype: 'ext4', mount_point: '/', protected: true }),
  dev('sdb', 'disk', { part_table: 'gpt', free_bytes: 5e8 }),
  dev('sdb10', 'part', { parent: 'sdb', start_sector: 2048, fstype: 'xfs', mount_point: '/data', extendable: true, max_extend_bytes: 5e8 }),
  dev('sdb2', 'part', { parent: 'sdb', start_sector: 1050624, fstype: 'ext4', mountable: true, formattable: true }),
  dev('vda', 'disk', { fstype: 'ext4', mount_point: '/', protected: true, free_bytes: GiB, total_gb: 0.97, used_gb: 0.5 }),
  dev('vdc', 'disk', { free_bytes: GiB, formattable: true }),
  dev('loop0', 'loop', { fstype: 'squashfs', mount_point: '/snap/core/1' }),
  dev('sr0', 'rom'),
]

const names = (rows: { device: Device }[]) => rows.map((r) => r.device.name)

describe('mount points by the server rules', () => {
  it.each([
    ['', '挂载点必须是绝对路径'],
    ['mnt/data', '挂载点必须是绝对路径'],
    [' /mnt/data', '挂载点必须是绝对路径'],
    ['/mnt/my data', '挂载点不能包含空白或控制字符'],
    ['/mnt/a\tb', '挂载点不能包含空白或控制字符'],
    ['/mnt/a\x7f', '挂载点不能包含空白或控制字符'],
    ['/' + 'a'.repeat(4096), '挂载点不能包含空白或控制字符'],
    ['/' + 'a'.repeat(4095), ''],
    // Characters above 127 are taken, and counted in bytes: 1 + 1365 × 3 = 4096.
    ['/' + '数'.repeat(1365), ''],
    ['/' + '数'.repeat(1366), '挂载点不能包含空白或控制字符'],
    ['/mnt/数据', ''],
    ['/boot', '挂载点 /boot 是系统关键路径，不允许操作'],
    ['/boot/efi', '挂载点 /boot/efi 是系统关键路径，不允许操作'],
    ['/', '挂载点 / 是系统关键路径，不允许操作'],
    ['/bootx', ''],
    ['/boot/x', ''],
    ['/srv', ''],
  ])('%j → %j', (mp, problem) => {
    expect(mountPointProblem(mp)).toBe(problem)
  })

  it('refuses a protected path spelt another way, naming it as typed', () => {
    for (const mp of ['/boot/', '//usr', '/etc/.', '/mnt/../run', '/boot//efi/'])
      expect(mountPointProblem(mp)).toBe(`挂载点 ${mp} 是系统关键路径，不允许操作`)
    expect(cleanPath('/a//b/./c/../d/')).toBe('/a/b/d')
    expect(cleanPath('/../..')).toBe('/')
  })
})

it('offers the filesystems whose mkfs the server has, or all three when it reported none', () => {
  expect(formatChoices({ ext4: true, xfs: false, btrfs: true })).toEqual(['ext4', 'btrfs'])
  expect(formatChoices({ ext4: false, xfs: false, btrfs: false })).toEqual([])
  expect(formatChoices({})).toEqual(['ext4', 'xfs', 'btrfs'])
  expect(formatChoices(undefined)).toEqual(['ext4', 'xfs', 'btrfs'])
})

describe('the listing laid out', () => {
  const layout = layoutDevices(LISTING)
  const group = (name: string) => layout.disks.find((g) => g.disk.name === name)!

  it('puts each disk with its partitions in start order, what sits on them below, and the rest apart', () => {
    expect(layout.disks.map((g) => g.disk.name)).toEqual(['sda', 'sdb', 'vda', 'vdc'])
    expect(names(group('sda').rows)).toEqual(['sda1', 'sda2', 'sda3', 'ubuntu--vg-root'])
    expect(group('sda').rows.map((r) => [r.depth, r.partition])).toEqual([
      [1, true],
      [1, true],
      [1, true],
      [2, false],
    ])
    expect(names(group('sdb').rows)).toEqual(['sdb10', 'sdb2'])
    expect(group('vdc').rows).toEqual([])
    expect(names(layout.others)).toEqual(['loop0', 'sr0'])
  })

  it('tells a disk with a mounted partition, and survives no devices, an unknown parent and a loop in the parents', () => {
    expect(layout.disks.map((g) => g.partitionMounted)).toEqual([true, true, false, false])
    expect(layoutDevices(null)).toEqual({ disks: [], others: [] })
    const odd = layoutDevices([
      dev('x1', 'part', { parent: 'gone' }),
      dev('a', 'crypt', { parent: 'b' }),
      dev('b', 'crypt', { parent: 'a' }),
      dev('d', 'disk'),
      dev('d1', 'part', { parent: 'd' }),
      dev('d1', 'part', { parent: 'd' }),
    ])
    expect(names(odd.others)).toEqual(['x1'])
    expect(names(odd.disks[0].rows)).toEqual(['d1', 'd1'])
  })
})

describe('what a device offers', () => {
  const layout = layoutDevices(LISTING)
  const group = (name: string) => layout.disks.find((g) => g.disk.name === name)!
  const offered = (a: object) =>
    Object.entries(a)
      .filter(([, on]) => on)
      .map(([k]) => k)
  const ofRow = (disk: string, name: string) => {
    const g = group(disk)
    return offered(rowActions(g.rows.find((r) => r.device.name === name)!))
  }

  it('keeps the system disk and its protected partitions out of every change', () => {
    expect(offered(diskActions(group('vda')))).toEqual([])
    expect(offered(diskActions(group('sda')))).toEqual([])
    expect(ofRow('sda', 'sda1')).toEqual([])
    expect(ofRow('sda', 'sda2')).toEqual([])
    expect(ofRow('sda', 'sda3')).toEqual([])
    expect(ofRow('sda', 'ubuntu--vg-root')).toEqual([])
  })

  it('offers a blank disk a table, a whole-disk filesystem and a first partition', () => {
    expect(offered(diskActions(group('vdc')))).toEqual(['format', 'partitionTable', 'createPartition'])
  })

  it('offers partitions what the listing allows, and no new partition beside a mounted one', () => {
    expect(ofRow('sdb', 'sdb10')).toEqual(['unmount', 'grow'])
    expect(ofRow('sdb', 'sdb2')).toEqual(['mount', 'format'])
    expect(offered(diskActions(group('sdb')))).toEqual([])
    const unmounted: DiskGroup = { ...group('sdb'), partitionMounted: false }
    expect(offered(diskActions(unmounted))).toEqual(['createPartition'])
  })

  it('offers nothing in the sectors a full GPT disk keeps at its end', () => {
    const full = layoutDevices([
      dev('vdc', 'disk', { part_table: 'gpt', free_bytes: 2048 * 512 + 33 * 512 }),
      dev('vdc1', 'part', { parent: 'vdc', start_sector: 2048, fstype: 'ext4', extendable: true, max_extend_bytes: 33 * 512 }),
    ])
    expect(offered(diskActions(full.disks[0]))).toEqual([])
    expect(offered(rowActions(full.disks[0].rows[0]))).toEqual([])
    const room = layoutDevices([
      dev('vdc', 'disk', { part_table: 'gpt', free_bytes: 2 ** 21 }),
      dev('vdc1', 'part', { parent: 'vdc', start_sector: 2048, fstype: 'ext4', extendable: true, max_extend_bytes: 2 ** 20 }),
    ])
    expect(offered(diskActions(room.disks[0]))).toEqual(['createPartition'])
    expect(offered(rowActions(room.disks[0].rows[0]))).toEqual(['grow'])
  })

  it('writes no first table over a filesystem or partitions it cannot read', () => {
    const wholeFs = layoutDevices([dev('vdd', 'disk', { fstype: 'ext4', free_bytes: GiB, mountable: true, formattable: true })])
    expect(offered(diskActions(wholeFs.disks[0]))).toEqual(['mount', 'format', 'partitionTable'])
    const unread = layoutDevices([dev('vde', 'disk', { free_bytes: GiB }), dev('vde1', 'part', { parent: 'vde', start_sector: 2048 })])
    expect(offered(diskActions(unread.disks[0]))).toEqual([])
  })
})

describe('a new partition', () => {
  const disk = dev('vdc', 'disk', { part_table: 'gpt', free_bytes: 1073721344 })
  const form = (f: Partial<CreateForm>): CreateForm => ({
    sizeMode: 'specified',
    sizeGB: 0.4,
    table: 'dos',
    fstype: 'ext4',
    mountPoint: '',
    persistent: false,
    ...f,
  })

  it('is sent as the form says, the table only for a disk without one', () => {
    expect(createRequest(disk, form({ mountPoint: ' /mnt/hd ', persistent: true }))).toEqual({
      disk: 'vdc',
      size_gb: 0.4,
      size_mode: 'specified',
      part_table: '',
      fstype: 'ext4',
      mount_point: '/mnt/hd',
      persistent: true,
    })
    const blank = dev('vdc', 'disk', { free_bytes: GiB })
    expect(createRequest(blank, form({ sizeMode: 'remaining', persistent: true }))).toMatchObject({
      size_gb: 0,
      part_table: 'dos',
      persistent: false,
    })
  })

  it('takes the size asked in whole MiB, or all the free space', () => {
    expect(createdBytes(createRequest(disk, form({})), disk)).toBe(382 * 2 ** 20)
    expect(createdBytes(createRequest(disk, form({ sizeGB: 10 })), disk)).toBe(9537 * 2 ** 20)
    expect(createdBytes(createRequest(disk, form({ sizeGB: 0.001048576 })), disk)).toBe(2 ** 20)
    expect(createdBytes(createRequest(disk, form({ sizeMode: 'remaining' })), disk)).toBe(1073721344)
  })

  it.each([
    [{}, ''],
    [{ sizeMode: 'remaining' as const, sizeGB: null }, ''],
    [{ sizeGB: 0 }, '分区大小必须大于 0'],
    [{ sizeGB: null }, '分区大小必须大于 0'],
    [{ sizeGB: 1.08 }, '分区大小超过剩余空间 1.07 GB'],
    [{ sizeGB: 1.073721344 }, ''],
    [{ fstype: '' as const, mountPoint: '/mnt/x' }, '创建后挂载时必须选择文件系统'],
    [{ mountPoint: '/usr/' }, '挂载点 /usr/ 是系统关键路径，不允许操作'],
    [{ mountPoint: '/mnt/x', sizeGB: 0 }, '分区大小必须大于 0'],
  ])('%j → %j', (f, problem) => {
    expect(createProblem(createRequest(disk, form(f)), disk)).toBe(problem)
  })
})

describe('growing a partition', () => {
  // 0.4 GB at sector 2048, with 0.6 GB after it.
  const part = dev('vdc1', 'part', { size_bytes: 400_000_000, start_sector: 2048, max_extend_bytes: 600_000_000, extendable: true })

  it('takes the whole gap for "remaining", or the given total rounded up to whole sectors', () => {
    expect(growPlan(part, 'remaining', null)).toEqual({ bytes: 1e9, problem: '' })
    expect(growPlan(part, 'specified', 0.5)).toEqual({ bytes: 500_000_256, problem: '' })
    expect(growPlan(part, 'specified', 0.4000001)).toEqual({ bytes: 400_000_512, problem: '' })
    expect(growPlan(part, 'specified', 1)).toEqual({ bytes: 1e9, problem: '' })
  })

  it.each([
    [null, '扩容后大小必须大于 0'],
    [0, '扩容后大小必须大于 0'],
    [-1, '扩容后大小必须大于 0'],
    [0.4, '扩容后大小必须大于当前分区大小 0.40 GB'],
    [0.3999999, '扩容后大小必须大于当前分区大小 0.40 GB'],
    [1.0000006, '扩容后大小超过可扩容上限，最多可扩容 0.60 GB'],
  ])('%j GB is refused: %j', (size, problem) => {
    expect(growPlan(part, 'specified', size)).toEqual({ bytes: 0, problem })
  })
})
