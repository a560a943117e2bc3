import { describe, expect, it } from 'vitest'
import { SessionKeeper, type SessionView } from './plugins-session'

interface Pending {
  resolve: (v?: unknown) => void
  reject: (e: unknown) => void
}

// The server side of the calls, answered by the test: every call is logged when made and waits until the
// test settles it.
function rig() {
  const log: string[] = []
  const views: SessionView[] = []
  const opens: Pending[] = []
  const closes: Pending[] = []
  let n = 0
  const keeper = new SessionKeeper<number>(
    {
      open: (server) =>
        new Promise<string>((resolve, reject) => {
          log.push(`open ${server}`)
          opens.push({ resolve: () => resolve(`s${++n}`), reject })
        }),
      close: (id) =>
        new Promise((resolve, reject) => {
          log.push(`close ${id}`)
          closes.push({ resolve, reject })
        }),
    },
    (v) => views.push(v),
    (err) => `failed: ${(err as Error).message}`,
  )
  const flush = () => new Promise((r) => setTimeout(r, 0))
  return { keeper, log, views, opens, closes, flush, last: () => views[views.length - 1] }
}

describe('the plugin session of a page', () => {
  it('closes the old session before opening the next, and shows no id in between', async () => {
    const r = rig()
    const first = r.keeper.switchTo(1)
    await r.flush()
    r.opens[0].resolve()
    await first
    expect(r.last()).toEqual({ id: 's1', state: 'open', error: '' })

    const second = r.keeper.switchTo(2)
    await r.flush()
    expect(r.log).toEqual(['open 1', 'close s1'])
    expect(r.last()).toEqual({ id: null, state: 'opening', error: '' })
    // the new one is asked for only once the close was answered
    r.closes[0].resolve()
    await r.flush()
    expect(r.log).toEqual(['open 1', 'close s1', 'open 2'])
    r.opens[1].resolve()
    await second
    expect(r.last()).toEqual({ id: 's2', state: 'open', error: '' })
  })

  it('opens the next session also when closing the old one failed', async () => {
    const r = rig()
    const first = r.keeper.switchTo(1)
    await r.flush()
    r.opens[0].resolve()
    await first
    const second = r.keeper.switchTo(2)
    await r.flush()
    r.closes[0].reject(new Error('gone'))
    await r.flush()
    r.opens[1].resolve()
    await second
    expect(r.log).toEqual(['open 1', 'close s1', 'open 2'])
    expect(r.last().id).toBe('s2')
  })

  it('closes a session that arrives after the target changed again', async () => {
    const r = rig()
    const first = r.keeper.switchTo(1)
    await r.flush()
    const second = r.keeper.switchTo(2)
    await r.flush()
    // server 1 answers late: its session is stale
    r.opens[0].resolve()
    await first
    await r.flush()
    expect(r.log).toEqual(['open 1', 'open 2', 'close s1'])
    r.closes[0].resolve()
    r.opens[1].resolve()
    await second
    expect(r.last()).toEqual({ id: 's2', state: 'open', error: '' })
    expect(r.views.some((v) => v.id === 's1')).toBe(false)
  })

  it('reports a failed opening, and opens again on a retry', async () => {
    const r = rig()
    const first = r.keeper.switchTo(3)
    await r.flush()
    r.opens[0].reject(new Error('创建插件会话失败: auth'))
    await first
    expect(r.last()).toEqual({ id: null, state: 'error', error: 'failed: 创建插件会话失败: auth' })
    const retry = r.keeper.switchTo(3)
    await r.flush()
    r.opens[1].resolve()
    await retry
    // nothing was held, so nothing was closed
    expect(r.log).toEqual(['open 3', 'open 3'])
    expect(r.last().state).toBe('open')
  })

  it('holds nothing without a target', async () => {
    const r = rig()
    const first = r.keeper.switchTo(1)
    await r.flush()
    r.opens[0].resolve()
    await first
    const none = r.keeper.switchTo(null)
    await r.flush()
    r.closes[0].resolve()
    await none
    expect(r.log).toEqual(['open 1', 'close s1'])
    expect(r.last()).toEqual({ id: null, state: 'idle', error: '' })
  })

  it('closes on leaving, also a session still being opened', async () => {
    const r = rig()
    const first = r.keeper.switchTo(1)
    await r.flush()
    r.opens[0].resolve()
    await first
    void r.keeper.dispose()
    await r.flush()
    expect(r.log).toEqual(['open 1', 'close s1'])

    const s = rig()
    const opening = s.keeper.switchTo(1)
    await s.flush()
    void s.keeper.dispose()
    s.opens[0].resolve()
    await opening
    await s.flush()
    expect(s.log).toEqual(['open 1', 'close s1'])
    // and nothing opens after leaving
    await s.keeper.switchTo(2)
    expect(s.log).toEqual(['open 1', 'close s1'])
  })

  it('hands the held session over to a page going away', async () => {
    const r = rig()
    const first = r.keeper.switchTo(4)
    await r.flush()
    r.opens[0].resolve()
    await first
    expect(r.keeper.release()).toEqual({ id: 's1', target: 4 })
    expect(r.keeper.release()).toBeNull()
    void r.keeper.dispose()
    await r.flush()
    expect(r.log).toEqual(['open 4'])
  })
})
