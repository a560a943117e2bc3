// Who the monitor page's server is logged in as, for the tabs that can only offer what that login can do:
// installs and other users' processes need root.
import { computed, inject, type ComputedRef, type InjectionKey } from 'vue'
import { explainServerError } from '../../lib/server-errors'

export interface MonitorLogin {
  user: string
  root: boolean
}

export const MONITOR_LOGIN: InjectionKey<ComputedRef<MonitorLogin>> = Symbol('monitor-login')

export function useMonitorLogin(): ComputedRef<MonitorLogin> {
  return inject(
    MONITOR_LOGIN,
    computed(() => ({ user: '', root: true })),
  )
}

// The sentence shown in place of an action the login cannot take.
export function needsRootText(login: MonitorLogin, what: string): string {
  return `${what}需要 root 权限，当前登录用户 ${login.user || '（未知）'} 不是 root`
}

export { explainServerError }
