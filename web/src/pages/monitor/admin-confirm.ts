// The question the administration tabs ask before a destructive or disruptive action: what will happen, with
// the object named (and shown as a code block when it is a line of text), then the action on confirmation.
// The dialog closes at once; the tab shows the action's progress and answer itself.
import { h } from 'vue'
import type { DialogApi } from 'naive-ui'

export interface Question {
  title: string
  text: string
  // Shown verbatim under the text in a monospace block (a crontab line, an address).
  code?: string
  // A second paragraph stressing a risk.
  warning?: string
  positiveText: string
}

const CODE_STYLE = {
  margin: '8px 0 0',
  padding: '8px 10px',
  fontFamily: 'var(--font-mono)',
  fontSize: '12px',
  whiteSpace: 'pre-wrap',
  wordBreak: 'break-all',
  background: 'var(--surface-2)',
  border: '1px solid var(--line)',
  borderRadius: '6px',
}

export function askFirst(dialog: DialogApi, q: Question, action: () => unknown): void {
  dialog.warning({
    title: q.title,
    content: () =>
      h('div', { 'data-testid': 'admin-confirm' }, [
        h('div', q.text),
        q.code !== undefined ? h('pre', { style: CODE_STYLE, 'data-testid': 'admin-confirm-code' }, q.code) : null,
        q.warning ? h('div', { style: { marginTop: '8px', color: 'var(--danger)' } }, q.warning) : null,
      ]),
    positiveText: q.positiveText,
    negativeText: '取消',
    onPositiveClick: () => {
      void action()
    },
  })
}
