// The plugin frame of the page: its address, fetched per frame (a frame token of its own; see
// pluginFrameSrc), and the relay that makes the calls of the bridge inside it (see lib/plugin-relay.ts).
// A frame that goes away, or loads again, takes its relay with it: its calls and terminals end.
import { onBeforeUnmount, ref, watch, type Ref } from 'vue'
import { errorText } from '../../api/client'
import { pluginsApi } from '../../api/plugins'
import { PluginRelay, type RelayScope } from '../../lib/plugin-relay'
import { pluginFrameSrc } from '../../lib/plugins'

export interface FrameWant {
  pluginId: string
  scope: RelayScope
  generation: number
}

export function usePluginFrame(want: Ref<FrameWant | null>, element: Ref<HTMLIFrameElement | undefined>) {
  const src = ref('')
  const error = ref('')
  let seq = 0
  let relay: PluginRelay | null = null

  function dropRelay() {
    if (!relay) return
    window.removeEventListener('message', relay.handle)
    relay.dispose()
    relay = null
  }

  async function load(w: FrameWant | null) {
    const mine = ++seq
    dropRelay()
    src.value = ''
    error.value = ''
    if (!w) return
    try {
      const entry = await pluginsApi.frameURL(w.pluginId)
      if (mine !== seq) return
      relay = new PluginRelay({ frame: () => element.value?.contentWindow ?? null, scope: w.scope })
      window.addEventListener('message', relay.handle)
      src.value = pluginFrameSrc(entry, {
        serverId: w.scope.serverId,
        sessionId: w.scope.sessionId,
        guest: !!w.scope.guest,
      })
    } catch (err) {
      if (mine === seq) error.value = errorText(err, '载入插件失败')
    }
  }

  watch(
    () => (want.value ? JSON.stringify(want.value) : ''),
    () => void load(want.value),
    { immediate: true },
  )
  onBeforeUnmount(() => {
    seq++
    dropRelay()
  })
  return { src, error }
}
