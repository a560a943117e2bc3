// Handing a finished command to terminals: the active tab's, or one tab per chosen server (opened when the
// server has none, and written to once it is connected).
import type { Server } from '../../api/inventory'
import type { BatchResult } from '../../api/quick-commands'
import { openServer, tabs, type Tab } from '../../stores/tabs'
import { pasteIntoTerminal, terminalText, typeIntoTerminal } from '../terminal/registry'

// The command goes in as a paste (its characters are text, whatever keys they look like), then a carriage
// return typed after it runs it: a shell in bracketed-paste mode would only insert one that came inside the
// paste.
export function sendToTerminal(sid: string, command: string): boolean {
  return pasteIntoTerminal(sid, command) && typeIntoTerminal(sid, '\r')
}

const CONNECT_WAIT_MS = 30000
// A socket that is open has not yet reached the shell (the server may still fail to log in): the shell is
// taken as ready once it has written something (its prompt), or after this long without a failure.
const QUIET_SHELL_MS = 10000

// Resolves once the tab's shell is up; rejects with the tab's error when it fails.
function whenShellReady(tab: Tab, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    const started = Date.now()
    let connectedAt = 0
    const check = () => {
      if (signal?.aborted) return reject(new Error('已取消'))
      if (tab.status === 'error' || tab.status === 'closed' || tab.detached) {
        return reject(new Error(tab.error || '终端未连接'))
      }
      if (tab.status === 'connected') {
        connectedAt ||= Date.now()
        if ((terminalText(tab.sid) ?? '').trim() !== '' || Date.now() - connectedAt >= QUIET_SHELL_MS) return resolve()
      }
      if (Date.now() - started > CONNECT_WAIT_MS) return reject(new Error('终端连接超时'))
      setTimeout(check, 150)
    }
    check()
  })
}

/**
 * Sends the command to each server's terminal, opening tabs where needed; the tab that was active stays
 * active. Each server's result tells whether the command was sent (`output` "已发送到终端") or why not.
 */
export async function sendToServers(
  servers: Server[],
  command: string,
  onResult: (r: BatchResult) => void,
  signal?: AbortSignal,
): Promise<void> {
  const before = tabs.activeSid
  const opened = servers.map((s) => ({ server: s, tab: openServer({ ...s }) }))
  if (before) tabs.activeSid = before
  await Promise.all(
    opened.map(async ({ server, tab }) => {
      const r: BatchResult = { server_id: server.id, name: server.name, host: server.host, output: '', error: '' }
      try {
        await whenShellReady(tab, signal)
        if (sendToTerminal(tab.sid, command)) r.output = '已发送到终端'
        else r.error = '终端不可用'
      } catch (err) {
        r.error = err instanceof Error && err.message ? err.message : '终端未连接'
      }
      onResult(r)
    }),
  )
}

/** The results as one text, server by server, for copying. */
export function resultsText(results: BatchResult[]): string {
  return results
    .map((r) => {
      const head = `# ${r.name || '#' + r.server_id}${r.host ? ' (' + r.host + ')' : ''}`
      const body = [r.output.replace(/\n$/, ''), r.error ? '错误: ' + r.error : ''].filter((s) => s !== '')
      return [head, ...body].join('\n')
    })
    .join('\n\n')
}
