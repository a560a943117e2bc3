import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, ref, type EffectScope } from 'vue'
import { usePolling, type Polling } from './use-polling'

// A fetch whose calls stay in flight until the test settles them; `times()` is when each call was made (the
// fake clock starts at 0).
function heldFetch() {
  const calls: { at: number; signal: AbortSignal; resolve: () => void; reject: (e: Error) => void }[] = []
  const fetch = (signal: AbortSignal) =>
    new Promise<void>((resolve, reject) => {
      calls.push({ at: Date.now(), signal, resolve, reject })
    })
  return { fetch, calls, times: () => calls.map((c) => c.at) }
}

// Lets settled fetches finish their turn, then runs the timers and watchers due within `ms`.
const advance = (ms: number) => vi.advanceTimersByTimeAsync(ms)

describe('usePolling', () => {
  let scope: EffectScope

  beforeEach(() => {
    vi.useFakeTimers()
    vi.setSystemTime(0)
    scope = effectScope()
  })
  afterEach(() => {
    scope.stop()
    vi.useRealTimers()
  })

  const start = (fetch: (s: AbortSignal) => Promise<void>, interval: number | (() => number)) =>
    scope.run(() => usePolling(fetch, interval)) as Polling

  it('fetches at once, then an interval after each fetch settles, never two at a time', async () => {
    const { fetch, calls, times } = heldFetch()
    start(fetch, 5)
    // Slower than the interval: no second fetch joins it meanwhile.
    await advance(20_000)
    calls[0].resolve()
    await advance(5_000)
    // A failed fetch is re-armed like a good one.
    calls[1].reject(new Error('502'))
    await advance(7_000)
    expect(times()).toEqual([0, 25_000, 30_000])
    expect(calls.some((c) => c.signal.aborted)).toBe(false)
  })

  it.each([
    ['stop() during a fetch', (p: Polling) => p.stop(), true],
    ['stop() between fetches', (p: Polling) => p.stop(), false],
    ['the end of the scope during a fetch', () => scope.stop(), true],
    ['the end of the scope between fetches', () => scope.stop(), false],
  ] as const)('%s aborts the fetch in flight and fetches no more', async (_, end, inFlight) => {
    const { fetch, calls, times } = heldFetch()
    const polling = start(fetch, 5)
    if (!inFlight) {
      calls[0].resolve()
      await advance(1_000)
    }
    end(polling)
    expect(calls[0].signal.aborted).toBe(inFlight)
    // An answer arriving after the stop does not start the loop again.
    calls[0].resolve()
    await advance(60_000)
    expect(times()).toEqual([0])
  })

  it('refresh() aborts the fetch in flight or the pending one, fetches now and leaves a single loop', async () => {
    const { fetch, calls, times } = heldFetch()
    const polling = start(fetch, 5)
    await advance(1_000)
    polling.refresh()
    expect(calls.map((c) => c.signal.aborted)).toEqual([true, false])
    // The aborted fetch answering late arms nothing: the loop goes on from the new one only.
    calls[0].resolve()
    calls[1].resolve()
    await advance(7_000)
    calls[2].resolve()
    await advance(2_000)
    // Between fetches (the next one due at 13 s): that one is dropped for one now.
    polling.refresh()
    calls[3].resolve()
    await advance(10_000)
    expect(times()).toEqual([0, 1_000, 6_000, 10_000, 15_000])
  })

  it('a new interval restarts the loop at once and paces it from then on', async () => {
    const { fetch, calls, times } = heldFetch()
    const interval = ref(5)
    start(fetch, () => interval.value)
    calls[0].resolve()
    await advance(2_000)
    interval.value = 10
    await advance(0)
    calls[1].resolve()
    await advance(12_000)
    // During a fetch: it is aborted.
    interval.value = 2
    await advance(0)
    expect(times()).toEqual([0, 2_000, 12_000, 14_000])
    expect(calls.map((c) => c.signal.aborted)).toEqual([false, false, true, false])
  })
})
