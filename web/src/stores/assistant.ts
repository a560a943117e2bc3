// Whether the assistant panel is open beside the terminal, and text handed to it from elsewhere (the
// terminal's "AI 分析" action), which the panel takes into its prompt box.
import { reactive, watch } from 'vue'
import { readStorage, writeStorage } from '../lib/storage'

export const assistant = reactive({
  open: readStorage('local', 'assistant_open') === '1',
  // Text waiting to be taken into the prompt box; bumped `draftSerial` tells the panel a new one arrived.
  draft: '',
  draftSerial: 0,
})

watch(
  () => assistant.open,
  (open) => writeStorage('local', 'assistant_open', open ? '1' : '0'),
)

export const ANALYSE_PROMPT = '请分析以下终端输出片段：'

/** Opens the panel with the terminal's selected output in its prompt box. */
export function analyseTerminalOutput(selection: string): void {
  assistant.draft = ANALYSE_PROMPT + '\n\n' + selection
  assistant.draftSerial++
  assistant.open = true
}
