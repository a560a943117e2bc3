// A view's polling loop: fetches now, then again `intervalSeconds` after each fetch has settled (resolved or
// rejected), so two fetches never overlap and a slow server is never asked faster than it answers.
//
// Each fetch gets an AbortSignal that is aborted when the loop stops or starts over (refresh(), a new
// interval, the end of the scope the loop was made in). A fetch checks `signal.aborted` after each await and
// leaves the view alone when it is set: its answer belongs to a loop that is gone. Errors are the fetch's to
// show; a rejected fetch is re-armed like any other.
import { getCurrentScope, onScopeDispose, toValue, watch, type MaybeRefOrGetter } from 'vue'

export interface Polling {
  /** Aborts the fetch in flight and any pending one, and fetches now. */
  refresh: () => void
  /** Aborts the fetch in flight and fetches no more until refresh(). */
  stop: () => void
}

export function usePolling(fetch: (signal: AbortSignal) => Promise<unknown>, intervalSeconds: MaybeRefOrGetter<number>): Polling {
  let timer: ReturnType<typeof setTimeout> | null = null
  let abort: AbortController | null = null

  async function tick() {
    timer = null
    const mine = new AbortController()
    abort = mine
    try {
      await fetch(mine.signal)
    } catch {
      // Shown by the fetch itself.
    }
    if (mine.signal.aborted) return
    abort = null
    timer = setTimeout(() => void tick(), toValue(intervalSeconds) * 1000)
  }

  function stop() {
    if (timer) clearTimeout(timer)
    timer = null
    abort?.abort()
    abort = null
  }

  function refresh() {
    stop()
    void tick()
  }

  watch(() => toValue(intervalSeconds), refresh)
  if (getCurrentScope()) onScopeDispose(stop)
  refresh()
  return { refresh, stop }
}
