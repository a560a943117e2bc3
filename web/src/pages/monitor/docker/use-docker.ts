// What the Docker sections share: a list read from the server (the newest read wins, its failure kept for the
// view), and changes that run one at a time per object, report success briefly and a refusal as the server
// worded it, then read the list again.
import { ref, shallowRef, watch, type Ref } from 'vue'
import { useMessage } from 'naive-ui'
import { errorText } from '../../../api/client'
import { useLatest } from '../../../lib/admin-latest'

export interface DockerList<T> {
  items: Ref<T[]>
  loaded: Ref<boolean>
  loading: Ref<boolean>
  error: Ref<string>
  reload: () => Promise<void>
}

export function useDockerList<T>(read: (signal: AbortSignal) => Promise<T[]>, what: string): DockerList<T> {
  const items = shallowRef<T[]>([])
  const loaded = ref(false)
  const error = ref('')
  const load = useLatest()
  const reload = () =>
    load.run(async (signal) => {
      try {
        const list = await read(signal)
        if (signal.aborted) return
        items.value = list
        error.value = ''
      } catch (err) {
        if (signal.aborted) return
        error.value = errorText(err, `读取${what}失败`)
      } finally {
        if (!signal.aborted) loaded.value = true
      }
    })
  return { items, loaded, loading: load.loading, error, reload }
}

export interface DockerChanges {
  // The key of each change in flight ("stop:3f2a…"), by object.
  busy: Ref<Record<string, string>>
  error: Ref<string>
  // Runs `call` for `object`; true when it succeeded.
  run: (object: string, what: string, done: string, call: () => Promise<unknown>) => Promise<boolean>
}

export function useDockerChanges(after: () => unknown): DockerChanges {
  const message = useMessage()
  const busy = ref<Record<string, string>>({})
  const error = ref('')
  async function run(object: string, what: string, done: string, call: () => Promise<unknown>) {
    busy.value = { ...busy.value, [object]: what }
    error.value = ''
    try {
      await call()
      message.success(done)
      return true
    } catch (err) {
      error.value = errorText(err, '操作失败')
      return false
    } finally {
      const { [object]: _, ...rest } = busy.value
      busy.value = rest
      await after()
    }
  }
  return { busy, error, run }
}

// A section's list, read now and again whenever `generation` changes, and its changes, each followed by a
// new read.
export interface DockerSection<T> extends DockerList<T> {
  changes: DockerChanges
  busy: Ref<Record<string, string>>
}

export function useDockerSection<T>(
  read: (signal: AbortSignal) => Promise<T[]>,
  what: string,
  generation: () => number,
): DockerSection<T> {
  const list = useDockerList(read, what)
  watch(generation, list.reload, { immediate: true })
  const changes = useDockerChanges(list.reload)
  return { ...list, changes, busy: changes.busy }
}
