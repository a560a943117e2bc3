// Whole seconds since a run started, ticking while it goes on, for the progress line of long runs.
import { onBeforeUnmount, ref } from 'vue'

export function useElapsed() {
  const seconds = ref(0)
  let timer: ReturnType<typeof setInterval> | null = null
  let started = 0
  function stop() {
    if (timer) clearInterval(timer)
    timer = null
  }
  function start() {
    stop()
    started = Date.now()
    seconds.value = 0
    timer = setInterval(() => (seconds.value = Math.floor((Date.now() - started) / 1000)), 500)
  }
  onBeforeUnmount(stop)
  return { seconds, start, stop }
}
