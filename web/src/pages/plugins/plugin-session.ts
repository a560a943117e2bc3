// The plugin session of the page, for its target server (see SessionKeeper): opened on entry and on every
// change of target after the previous one was closed, and closed when the page is left, also when the
// browser tab itself goes away.
import { computed, onBeforeUnmount, ref, watch, type Ref } from 'vue'
import { errorText } from '../../api/client'
import { pluginsApi } from '../../api/plugins'
import { SessionKeeper, type SessionState } from '../../lib/plugins-session'

export interface SessionTarget {
  serverId: number
  // The guest token of the quick connection (server 0), else null.
  guest: string | null
}

export function usePluginSession(target: Ref<SessionTarget | null>) {
  const sessionId = ref<string | null>(null)
  const state = ref<SessionState>('idle')
  const error = ref('')

  const keeper = new SessionKeeper<SessionTarget>(
    {
      open: (t) => pluginsApi.openSession(t.serverId, t.guest),
      close: (id, t) => pluginsApi.closeSession(id, t.guest),
    },
    (v) => {
      sessionId.value = v.id
      state.value = v.state
      error.value = v.error
    },
    (err) => errorText(err, '创建插件会话失败'),
  )

  const key = computed(() => (target.value ? `${target.value.serverId}|${target.value.guest ?? ''}` : ''))
  watch(key, () => void keeper.switchTo(target.value), { immediate: true })

  function onPageHide() {
    const held = keeper.release()
    if (held) pluginsApi.closeSessionOnUnload(held.id, held.target.guest)
  }
  // A page restored from the browser's history cache lost its session on the way out.
  function onPageShow(ev: PageTransitionEvent) {
    if (ev.persisted) void keeper.switchTo(target.value)
  }
  window.addEventListener('pagehide', onPageHide)
  window.addEventListener('pageshow', onPageShow)

  onBeforeUnmount(() => {
    window.removeEventListener('pagehide', onPageHide)
    window.removeEventListener('pageshow', onPageShow)
    void keeper.dispose()
  })

  return {
    sessionId,
    state,
    error,
    // Opens a session again for the same target (after a failure).
    retry: () => keeper.switchTo(target.value),
  }
}
