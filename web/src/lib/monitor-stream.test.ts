import { describe, expect, it } from 'vitest'
import type { HistorySample, NetInfo, ProcessInfo } from '../api/monitor'
import {
  classifyMessage,
  defaultInterface,
  formatBytes,
  formatGB,
  formatMB,
  formatRate,
  historySeries,
  keepNetworkEntries,
  orderByTraffic,
  pageIntervals,
  readInterval,
  reconnectDelay,
  sortProcesses,
  streamIntervals,
  streamPath,
  tabFromQuery,
  parseServerId,
} from './monitor-stream'

describe('reconnect schedule', () => {
  it.each([
    [0, 3000],
    [1, 6000],
    [2, 12000],
    [3, 24000],
    [4, 30000],
    [5, 30000],
    [60, 30000],
    [2000, 30000],
  ])('attempt %i waits %i ms', (n, ms) => {
    expect(reconnectDelay(n)).toBe(ms)
  })
})

describe('intervals from the settings', () => {
  it.each([
    ['5', 1, 600, 5, 5],
    [' 42 ', 1, 600, 5, 42],
    ['600', 1, 600, 5, 600],
    ['0', 1, 600, 5, 5],
    ['700', 1, 600, 5, 5],
    ['2.5', 1, 600, 5, 5],
    ['-3', 1, 600, 5, 5],
    ['', 1, 600, 5, 5],
    ['abc', 1, 600, 5, 5],
    [undefined, 1, 600, 5, 5],
    [null, 1, 60, 2, 2],
    [7, 1, 60, 2, 7],
    [7.5, 1, 60, 2, 2],
  ])('%j in %i..%i (default %i) reads %i', (value, min, max, def, want) => {
    expect(readInterval(value, min, max, def)).toBe(want)
  })

  it('gives the stream and the page their own ranges and defaults', () => {
    expect(streamIntervals(null)).toEqual({ interval: 2, pinterval: 5 })
    expect(pageIntervals(null)).toEqual({ page: 5, process: 5 })
    const s = { monitor_interval: '61', monitor_page_interval: '120', process_interval: '1' }
    expect(streamIntervals(s)).toEqual({ interval: 2, pinterval: 5 })
    expect(pageIntervals(s)).toEqual({ page: 120, process: 5 })
    const t = { monitor_interval: '60', monitor_page_interval: '0', process_interval: '60' }
    expect(streamIntervals(t)).toEqual({ interval: 60, pinterval: 60 })
    expect(pageIntervals(t)).toEqual({ page: 5, process: 60 })
  })
})

describe('the stream', () => {
  it('addresses a saved server by id and a quick connection as 0 with its token', () => {
    expect(streamPath(7, null, 2, 5)).toBe('/ws/monitor/7?interval=2&pinterval=5')
    expect(streamPath(0, 'a b&c', 3, 10)).toBe('/ws/monitor/0?guest=a%20b%26c&interval=3&pinterval=10')
  })

  it('tells process lists, the connection failure and snapshots apart', () => {
    const procs = classifyMessage(
      JSON.stringify({
        type: 'processes',
        processes: [
          { pid: 1, cpu_percent: 0.5 },
          { pid: 2, cpu_percent: 40 },
          { pid: 3, cpu_percent: 3 },
        ],
      }),
    )
    expect(procs?.kind).toBe('processes')
    expect(procs?.kind === 'processes' && procs.processes.map((p) => p.pid)).toEqual([2, 3, 1])

    expect(classifyMessage('{"type":"processes","error":"timeout"}')).toEqual({
      kind: 'processes',
      processes: [],
      error: 'timeout',
    })
    expect(classifyMessage('{"error":"无法连接服务器: 验证失败"}')).toEqual({
      kind: 'failure',
      error: '无法连接服务器: 验证失败',
    })
    // A snapshot whose sample failed carries "error" beside its figures: still a snapshot.
    const failed = classifyMessage('{"hostname":"","cpu_percent":0,"error":"timed out"}')
    expect(failed?.kind).toBe('snapshot')
    expect(classifyMessage('{"hostname":"box","cpu_percent":12}')?.kind).toBe('snapshot')
    for (const junk of ['not json', '[1,2]', 'null', '42']) expect(classifyMessage(junk)).toBeNull()
  })
})

const net = (name: string, rx: number, tx: number, main = false): NetInfo =>
  main ? { interface: name, rx_bps: rx, tx_bps: tx, main } : { interface: name, rx_bps: rx, tx_bps: tx }

describe('network entries between snapshots', () => {
  const prev = [net('eth0', 1000, 200, true), net('eth1', 5, 0)]
  it.each([
    ['a fresh sampler lists every interface at zero', prev, [net('eth0', 0, 0), net('eth1', 0, 0)], prev],
    ['new rates replace the old', prev, [net('eth0', 10, 20)], [net('eth0', 10, 20)]],
    ['one busy interface is enough', prev, [net('eth0', 0, 0), net('eth1', 0, 1)], [net('eth0', 0, 0), net('eth1', 0, 1)]],
    ['nothing before: the zeros are shown', [], [net('eth0', 0, 0)], [net('eth0', 0, 0)]],
    ['nothing before, nothing now', null, null, []],
    ['no traffic now: the interfaces stay, at zero', prev, [], [net('eth0', 0, 0, true), net('eth1', 0, 0)]],
  ])('%s', (_name, before, now, want) => {
    expect(keepNetworkEntries(before, now)).toEqual(want)
  })

  it('orders interfaces by traffic and picks the main one by default', () => {
    const nets = [net('a', 1, 1), net('b', 100, 0), net('c', 0, 50, true), net('d', 1, 1)]
    expect(orderByTraffic(nets).map((n) => n.interface)).toEqual(['b', 'c', 'a', 'd'])
    expect(defaultInterface(nets, '')).toBe('c')
    expect(defaultInterface(nets, 'a')).toBe('a')
    expect(defaultInterface(nets, 'gone')).toBe('c')
    expect(defaultInterface([net('x', 1, 0), net('y', 9, 0)], '')).toBe('y')
    expect(defaultInterface([], 'x')).toBe('')
  })
})

it('sorts processes by CPU, highest first, keeping the order of equals', () => {
  const p = (pid: number, cpu: number) => ({ pid, cpu_percent: cpu }) as ProcessInfo
  expect(sortProcesses([p(1, 0), p(2, 9.5), p(3, 0), p(4, 12)]).map((x) => x.pid)).toEqual([4, 2, 1, 3])
})

it('sums disk throughput in the history series and leaves gaps for failed samples and unwatched time', () => {
  const sample = (t: number, mem: number, io: [number, number][] | null) =>
    ({
      t,
      cpu_percent: mem ? t : 0,
      mem_percent: mem,
      swap_percent: 0,
      load1: 0,
      rx_bps: 1,
      tx_bps: 2,
      disks: null,
      disk_io: io && io.map(([rbps, wbps], i) => ({ device: `sd${i}`, rbps, wbps })),
      temps: null,
    }) as HistorySample
  const s = historySeries([sample(10, 50, [[100, 1], [50, 2]]), sample(12, 50, null), sample(14, 0, null), sample(60, 40, [[7, 0]])], 15)
  expect(s.t).toEqual([10, 12, 14, 37, 60])
  expect(s.cpu).toEqual([10, 12, null, null, 60])
  expect(s.mem).toEqual([50, 50, null, null, 40])
  expect(s.read).toEqual([150, 0, null, null, 7])
  expect(s.write).toEqual([3, 0, null, null, 0])
  expect(historySeries([sample(1, 5, null), sample(1000, 5, null)]).t).toEqual([1, 1000])
})

it.each([
  [formatBytes(0), '0 B'],
  [formatBytes(1023), '1023 B'],
  [formatBytes(1536), '1.50 KB'],
  [formatRate(2097152), '2 MB/s'],
  [formatRate(1.25 * 1048576), '1.25 MB/s'],
  [formatRate(150 * 1024), '150 KB/s'],
  [formatRate(-1), '-'],
  [formatMB(512), '512 MB'],
  [formatMB(3900), '3.81 GB'],
  [formatMB(0), '0 MB'],
  [formatGB(0.5), '512 MB'],
  [formatGB(252.4), '252 GB'],
])('figures read %s', (got, want) => {
  expect(got).toBe(want)
})

describe('the monitor page address', () => {
  it.each([
    ['overview', 'overview'],
    ['docker', 'docker'],
    ['ssh-login-logs', 'ssh-login-logs'],
    ['process', 'process'],
    ['nope', 'overview'],
    ['', 'overview'],
    [undefined, 'overview'],
    [['connections', 'process'], 'connections'],
  ])('tab %j opens %s', (query, want) => {
    expect(tabFromQuery(query)).toBe(want)
  })

  it.each([
    ['7', 7],
    ['0', 0],
    ['-1', null],
    ['7x', null],
    ['', null],
    [undefined, null],
  ])('server id %j reads %j', (param, want) => {
    expect(parseServerId(param)).toBe(want)
  })
})
