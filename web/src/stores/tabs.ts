// The open terminal tabs of the workspace. Each tab owns a session id naming its persistent shell on the
// server; the list survives reloads through session storage.
import { reactive, watch } from 'vue'
import { closeTerminal } from '../api/terminal'
import type { HostKeyChange } from '../api/known-hosts'
import { newSessionId } from '../lib/sid'
import { readStorage, writeStorage } from '../lib/storage'
import { parsePersistedTabs, persistableTabs, type ServerRecord } from '../lib/tabs-persist'

export type TabStatus = 'connecting' | 'connected' | 'closed' | 'error'

export interface Tab {
  id: number
  sid: string
  server: ServerRecord
  status: TabStatus
  error: string
  // With an error: the server refused the login (the way out is editing the server), or showed another
  // host key than the remembered one (the way out is trusting it after a look).
  authFailed: boolean
  hostKey: HostKeyChange | null
  // A line shown above the terminal until dismissed (the key trusted on the first connection).
  notice: string
  // Bumped to ask the terminal to open a new socket (reconnect); `detached` asks it to drop its socket.
  generation: number
  detached: boolean
}

export const tabs = reactive({
  list: [] as Tab[],
  activeSid: '' as string,
})

let nextId = 1

function makeTab(server: ServerRecord, sid: string): Tab {
  return {
    id: nextId++,
    sid,
    server: { ...server, sid },
    status: 'connecting',
    error: '',
    authFailed: false,
    hostKey: null,
    notice: '',
    generation: 0,
    detached: false,
  }
}

export function serverIdOf(server: ServerRecord): number {
  return server.quick ? 0 : Number(server.id)
}

export function guestOf(server: ServerRecord): string | null {
  return server.quick ? (server.guestToken ?? null) : null
}

export function activeTab(): Tab | undefined {
  return tabs.list.find((t) => t.sid === tabs.activeSid)
}

// Opening a server focuses its tab when it has one; `newTab` always makes a second, independent shell.
export function openServer(server: ServerRecord, newTab = false): Tab {
  if (!newTab) {
    const existing = tabs.list.find((t) => t.server.id === server.id && !!t.server.quick === !!server.quick)
    if (existing) {
      tabs.activeSid = existing.sid
      return existing
    }
  }
  const tab = makeTab(server, newSessionId())
  tabs.list.push(tab)
  tabs.activeSid = tab.sid
  return tab
}

export function duplicateTab(tab: Tab): Tab {
  const server = { ...tab.server }
  delete server.sid
  return openServer(server, true)
}

// Removes the tab and ends its remote shell. Returns true when no quick tab is left (the caller forgets the
// guest token then).
export function closeTab(tab: Tab): boolean {
  const i = tabs.list.findIndex((t) => t.id === tab.id)
  if (i < 0) return false
  tabs.list.splice(i, 1)
  closeTerminal(serverIdOf(tab.server), tab.sid, guestOf(tab.server))
  writeStorage('session', `files_cwd_${tab.sid}`, null)
  if (tabs.activeSid === tab.sid) {
    const next = tabs.list[Math.min(i, tabs.list.length - 1)]
    tabs.activeSid = next ? next.sid : ''
  }
  return !tabs.list.some((t) => t.server.quick)
}

export function reconnectTab(tab: Tab): void {
  tab.detached = false
  tab.generation++
}

export function disconnectTab(tab: Tab): void {
  tab.detached = true
}

export function moveTab(from: number, to: number): void {
  if (from === to || from < 0 || to < 0 || from >= tabs.list.length || to >= tabs.list.length) return
  const [t] = tabs.list.splice(from, 1)
  tabs.list.splice(to, 0, t)
}

// Tabs of servers that were deleted cannot reconnect; drop them without a close call (the server already
// closed their shells).
export function dropTabsOfServer(serverId: number): void {
  tabs.list = tabs.list.filter((t) => t.server.quick || Number(t.server.id) !== serverId)
  if (!tabs.list.some((t) => t.sid === tabs.activeSid)) tabs.activeSid = tabs.list[0]?.sid ?? ''
}

let restored = false

// Restores the tabs of the previous page load, once per page load, in front of any tab opened meanwhile (a
// quick connection made from the start page).
export function restoreTabs(): void {
  if (restored) return
  restored = true
  const stored = parsePersistedTabs(readStorage('session', 'open_tabs')).filter(
    (p) => !tabs.list.some((t) => t.sid === p.sid),
  )
  const opened = tabs.activeSid
  tabs.list.unshift(...stored.map((p) => makeTab(p.server, p.sid)))
  const active = opened || readStorage('session', 'open_tabs_active')
  tabs.activeSid = tabs.list.some((t) => t.sid === active) ? active! : (tabs.list[0]?.sid ?? '')
}

export function forgetTabs(): void {
  tabs.list = []
  tabs.activeSid = ''
}

watch(
  () => [tabs.list.map((t) => t.sid + '\u0000' + t.server.name), tabs.activeSid],
  () => {
    writeStorage('session', 'open_tabs', JSON.stringify(persistableTabs(tabs.list)))
    writeStorage('session', 'open_tabs_active', tabs.activeSid)
  },
)
