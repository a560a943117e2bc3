// The shared stream with a scripted WebSocket: one socket per server however many views, its messages, and
// the reconnect schedule, including the wait for the browser to come back online.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'

class FakeSocket {
  static CONNECTING = 0
  static OPEN = 1
  static CLOSING = 2
  static CLOSED = 3
  static all: FakeSocket[] = []
  readyState = FakeSocket.OPEN
  onopen: (() => void) | null = null
  onmessage: ((ev: { data: unknown }) => void) | null = null
  onerror: (() => void) | null = null
  onclose: (() => void) | null = null
  closedByClient = false
  constructor(readonly url: string) {
    FakeSocket.all.push(this)
  }
  close() {
    this.closedByClient = true
    this.readyState = FakeSocket.CLOSED
  }
  // The server's side.
  send(message: object) {
    this.onmessage?.({ data: JSON.stringify(message) })
  }
  drop() {
    this.readyState = FakeSocket.CLOSED
    this.onclose?.()
  }
}

const win = Object.assign(new EventTarget(), { innerWidth: 1280 })
const nav = { onLine: true }
vi.stubGlobal('window', win)
vi.stubGlobal('navigator', nav)
vi.stubGlobal('location', { protocol: 'http:', host: 'deck.local' })
vi.stubGlobal('WebSocket', FakeSocket)

let store: typeof import('./monitor-stream')
beforeAll(async () => {
  store = await import('./monitor-stream')
})
beforeEach(() => {
  vi.useFakeTimers()
  FakeSocket.all = []
  nav.onLine = true
})
afterEach(() => {
  vi.useRealTimers()
})

const pace = { interval: 2, pinterval: 5 }
const snapshot = (cpu: number, nets: object[] = []) => ({ hostname: 'box', cpu_percent: cpu, nets, memory: { used_percent: 10 } })
const open = () => FakeSocket.all.filter((s) => !s.closedByClient && s.readyState !== FakeSocket.CLOSED)

describe('the shared monitor stream', () => {
  it('opens one socket per server for every view and closes it when the last one leaves', () => {
    const a = store.acquireMonitorStream({ serverId: 7, guest: null }, pace)
    const b = store.acquireMonitorStream({ serverId: 7, guest: null }, { interval: 9, pinterval: 9 })
    const g = store.acquireMonitorStream({ serverId: 0, guest: 'tok' }, pace)
    expect(FakeSocket.all.map((s) => s.url)).toEqual([
      'ws://deck.local/ws/monitor/7?interval=2&pinterval=5',
      'ws://deck.local/ws/monitor/0?guest=tok&interval=2&pinterval=5',
    ])
    expect(a.stream).toBe(b.stream)
    a.release()
    a.release() // a second release of the same view counts once
    expect(open()).toHaveLength(2)
    b.release()
    g.release()
    expect(open()).toHaveLength(0)
    // A drop after the last view left schedules nothing.
    FakeSocket.all[0].drop()
    vi.advanceTimersByTime(60000)
    expect(FakeSocket.all).toHaveLength(2)
  })

  it('applies process lists, failed samples and the connection failure', () => {
    const h = store.acquireMonitorStream({ serverId: 8, guest: null }, pace)
    const s = FakeSocket.all[0]
    s.send({ type: 'processes', processes: [{ pid: 1, cpu_percent: 1 }, { pid: 2, cpu_percent: 5 }] })
    expect(h.stream.processes.map((p) => p.pid)).toEqual([2, 1])
    s.send({ type: 'processes', error: 'top: timed out' })
    expect(h.stream.processError).toBe('进程采集失败')
    expect(h.stream.processes).toHaveLength(2)

    s.send(snapshot(12, [{ interface: 'eth0', rx_bps: 100, tx_bps: 5 }]))
    expect(h.stream.state).toBe('live')
    s.send(snapshot(30, [{ interface: 'eth0', rx_bps: 0, tx_bps: 0 }]))
    expect(h.stream.snapshot?.cpu_percent).toBe(30)
    expect(h.stream.snapshot?.nets).toEqual([{ interface: 'eth0', rx_bps: 100, tx_bps: 5 }])

    s.send({ ...snapshot(0), error: 'ssh: timed out' })
    expect(h.stream.notice).toBe('监控不可用')
    expect(h.stream.noticeDetail).toBe('ssh: timed out')
    expect(h.stream.snapshot?.cpu_percent).toBe(30)

    s.send({ error: '无法连接服务器: 验证失败' })
    expect(h.stream.state).toBe('failed')
    expect(h.stream.notice).toBe('无法连接服务器: 验证失败')
    s.drop()
    // The server's own text stays while retrying.
    expect(h.stream.notice).toBe('无法连接服务器: 验证失败')
    h.release()
  })

  it('reconnects after 3 s, 6 s, 12 s… keeping its figures, and starts over once data flows again', () => {
    const h = store.acquireMonitorStream({ serverId: 9, guest: null }, pace)
    FakeSocket.all[0].send(snapshot(42))
    FakeSocket.all[0].drop()
    expect(h.stream.state).toBe('reconnecting')
    expect(h.stream.notice).toBe('监控连接断开，重连中…')
    expect(h.stream.snapshot?.cpu_percent).toBe(42)

    const waits: number[] = []
    for (let i = 0; i < 5; i++) {
      const count = FakeSocket.all.length
      let waited = 0
      while (FakeSocket.all.length === count) {
        vi.advanceTimersByTime(500)
        waited += 500
      }
      waits.push(waited)
      FakeSocket.all.at(-1)!.drop()
    }
    expect(waits).toEqual([3000, 6000, 12000, 24000, 30000])

    vi.advanceTimersByTime(30000)
    FakeSocket.all.at(-1)!.send(snapshot(5))
    expect(h.stream.notice).toBe('')
    expect(h.stream.state).toBe('live')
    const count = FakeSocket.all.length
    FakeSocket.all.at(-1)!.drop()
    vi.advanceTimersByTime(2999)
    expect(FakeSocket.all).toHaveLength(count)
    vi.advanceTimersByTime(1)
    expect(FakeSocket.all).toHaveLength(count + 1)
    h.release()
  })

  it('waits for the browser to be online before trying again', () => {
    const h = store.acquireMonitorStream({ serverId: 10, guest: null }, pace)
    nav.onLine = false
    FakeSocket.all[0].drop()
    vi.advanceTimersByTime(120000)
    expect(FakeSocket.all).toHaveLength(1)
    nav.onLine = true
    win.dispatchEvent(new Event('online'))
    expect(FakeSocket.all).toHaveLength(2)
    // Leaving while waiting drops the wait.
    nav.onLine = false
    FakeSocket.all[1].drop()
    vi.advanceTimersByTime(3000)
    h.release()
    win.dispatchEvent(new Event('online'))
    expect(FakeSocket.all).toHaveLength(2)
  })
})
