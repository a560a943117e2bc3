// The saved quick commands as the page last read them (shared by the panel and the settings section), and
// whether the quick commands fill the right-hand column of the workspace in place of the assistant.
import { reactive, watch } from 'vue'
import { quickCommandsApi } from '../../api/quick-commands'
import type { QuickCommand } from '../../lib/quick-command'
import { readStorage, writeStorage } from '../../lib/storage'
import { assistant } from '../../stores/assistant'
import { session } from '../../stores/session'

export const quickCommands = reactive({
  list: [] as QuickCommand[],
  loaded: false,
})

// A guest is offered only the commands of scope "all".
export async function loadQuickCommands(): Promise<void> {
  quickCommands.list = session.guestActive ? await quickCommandsApi.guestList() : await quickCommandsApi.list()
  quickCommands.loaded = true
}

// The column shows one view at a time: opening either one hides the other; the assistant wins a tie.
export const quickPanel = reactive({
  open: readStorage('local', 'quick_commands_open') === '1' && !assistant.open,
})

watch(
  () => quickPanel.open,
  (open) => {
    writeStorage('local', 'quick_commands_open', open ? '1' : '0')
    if (open) assistant.open = false
  },
)
watch(
  () => assistant.open,
  (open) => open && (quickPanel.open = false),
)
