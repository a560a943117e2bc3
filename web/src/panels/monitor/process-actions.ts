// Ending a process from any monitor view: ask first, naming the process, then send the signal.
import type { DialogApi, MessageApi } from 'naive-ui'
import { errorText } from '../../api/client'
import { monitorApi, type KillSignal, type MonitorTarget } from '../../api/monitor'

// A short name for a process in a question: its program without the directory, and its pid.
export function processLabel(p: { pid: number; command: string }): string {
  const first = p.command.trim().split(/\s+/)[0] ?? ''
  const program = first.split('/').pop() || first || '?'
  return `${program.length > 40 ? program.slice(0, 40) + '…' : program}（PID ${p.pid}）`
}

export const SIGNAL_ACTION: Record<KillSignal, string> = { TERM: '结束', KILL: '强制结束' }

// Asks before sending TERM ("结束") or KILL ("强制结束"); resolves true when the signal was sent.
export function confirmEndProcess(
  dialog: DialogApi,
  message: MessageApi,
  target: MonitorTarget,
  p: { pid: number; command: string },
  signal: KillSignal,
): Promise<boolean> {
  const action = SIGNAL_ACTION[signal]
  const label = processLabel(p)
  const content =
    signal === 'KILL'
      ? `确定强制结束进程 ${label} 吗？进程会被立即终止，来不及保存的数据将丢失。`
      : `确定结束进程 ${label} 吗？`
  return new Promise((resolve) => {
    let settled = false
    const done = (v: boolean) => {
      if (!settled) {
        settled = true
        resolve(v)
      }
    }
    dialog.warning({
      title: `${action}进程`,
      content,
      positiveText: action,
      negativeText: '取消',
      onPositiveClick: async () => {
        try {
          await monitorApi.killProcess(target, p.pid, signal)
          message.success(`已${action} ${label}`)
          done(true)
        } catch (err) {
          message.error(errorText(err, `${action}进程失败`))
          done(false)
        }
      },
      onNegativeClick: () => done(false),
      onClose: () => done(false),
      onMaskClick: () => done(false),
      onAfterLeave: () => done(false),
    })
  })
}
