// A view's loads where only the newest counts: starting one aborts the one before (a new filter, a refresh),
// and the end of the scope the helper was made in aborts the last. A load checks `signal.aborted` after each
// await and leaves the view alone when it is set. `loading` is true from the start of a load until the newest
// one settles, so a superseded load never clears it early.
import { getCurrentScope, onScopeDispose, ref, watch, type Ref } from 'vue'

export interface Latest {
  loading: Ref<boolean>
  run: (load: (signal: AbortSignal) => Promise<void>) => Promise<void>
  cancel: () => void
}

export function useLatest(): Latest {
  const loading = ref(false)
  let current: AbortController | null = null

  function cancel() {
    current?.abort()
    current = null
    loading.value = false
  }

  async function run(load: (signal: AbortSignal) => Promise<void>) {
    current?.abort()
    const mine = new AbortController()
    current = mine
    loading.value = true
    try {
      await load(mine.signal)
    } catch {
      // The load shows its own errors.
    } finally {
      if (current === mine) {
        current = null
        loading.value = false
      }
    }
  }

  if (getCurrentScope()) onScopeDispose(cancel)
  return { loading, run, cancel }
}

// Whole seconds since `running` last turned true, ticking while it stays true (0 when it is false): the
// progress shown for requests that may take minutes.
export function useElapsed(running: Ref<boolean>): Ref<number> {
  const seconds = ref(0)
  let timer: ReturnType<typeof setInterval> | null = null
  const stop = () => {
    if (timer) clearInterval(timer)
    timer = null
  }
  watch(
    running,
    (on) => {
      stop()
      seconds.value = 0
      if (!on) return
      const since = Date.now()
      timer = setInterval(() => (seconds.value = Math.floor((Date.now() - since) / 1000)), 1000)
    },
    { immediate: true },
  )
  if (getCurrentScope()) onScopeDispose(stop)
  return seconds
}
