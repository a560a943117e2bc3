// The disk operations in flight: at most one per disk (the partition table is the disk's), each shown on its
// disk's card with what it does and its time limit until the server answers; success is reported briefly, a
// refusal kept on the card in the server's words, and the listing is read again either way.
import { ref, type Ref } from 'vue'
import { useMessage } from 'naive-ui'
import { errorText } from '../../../api/client'

export interface DiskOp {
  // What runs, as the card shows it ("正在格式化 vdc1").
  what: string
  // The server's time limit for it, in seconds.
  limit: number
}

export interface DiskOps {
  // The operation running on each disk, by disk name.
  busy: Ref<Record<string, DiskOp>>
  // The last refusal on each disk, by disk name.
  errors: Ref<Record<string, string>>
  run: (disk: string, op: DiskOp, done: string, call: () => Promise<unknown>) => Promise<boolean>
  dismiss: (disk: string) => void
}

function without<T>(map: Record<string, T>, key: string): Record<string, T> {
  const { [key]: _, ...rest } = map
  return rest
}

export function useDiskOps(after: () => unknown): DiskOps {
  const message = useMessage()
  const busy = ref<Record<string, DiskOp>>({})
  const errors = ref<Record<string, string>>({})

  async function run(disk: string, op: DiskOp, done: string, call: () => Promise<unknown>) {
    if (busy.value[disk]) return false
    busy.value = { ...busy.value, [disk]: op }
    errors.value = without(errors.value, disk)
    try {
      await call()
      message.success(done)
      return true
    } catch (err) {
      errors.value = { ...errors.value, [disk]: errorText(err, '操作失败') }
      return false
    } finally {
      busy.value = without(busy.value, disk)
      await after()
    }
  }

  return { busy, errors, run, dismiss: (disk) => (errors.value = without(errors.value, disk)) }
}
