// The assistant's conversation: its messages, the requests and agent runs behind them, and their saving.
//
// Agent runs live on the server; the panel only watches them. A watch that ends without the run's final
// event (a dropped connection, a reload) re-attaches by run id, and a conversation opened while its last run
// is still going picks it up again. Logged in, every message is saved as it changes; a guest keeps nothing.
import { reactive } from 'vue'
import { ApiError, errorText } from '../../api/client'
import { assistApi, chatApi, NetworkError, type ChatSession, type Decision } from '../../api/ai'
import { readEventStream, type StreamEvent } from '../../lib/event-stream'
import {
  REATTACH_DELAYS_MS,
  REATTACH_GONE_TEXT,
  applyAgentEvent,
  historyFor,
  isFinalKind,
  isFinished,
  newAssistantContent,
  parseStored,
  storedAssistant,
  storedUser,
  titleFromPrompt,
  type AgentEvent,
  type AssistantContent,
  type AssistantMode,
  type ChatEntry,
} from '../../lib/assistant-message'

export const CHAT_CUT_SHORT = '连接已结束，但尚未收到任务完成事件'
export const REATTACH_FAILED = '与运行中的任务失去连接，可稍后点击“重新连接”'

/** Where a request goes: a saved server, or a quick connection (server 0 with its guest token). */
export interface Target {
  serverId: number
  guest: string | null
}

export interface SendOptions {
  mode: AssistantMode
  target: Target
  reasoning: string
  approvalMode: 'request' | 'auto'
  modelId: number
  rounds: number
}

export interface PanelEntry {
  key: number
  mid: number // id of the saved message, 0 when not saved
  entry: ChatEntry
  live: boolean // produced in this view: its text is revealed progressively
  watching: boolean // a stream of its request or run is open
  target: Target | null
}

let nextKey = 1

export function useConversation(opts: { saving: () => boolean; notify: (text: string) => void }) {
  const state = reactive({
    sessions: [] as ChatSession[],
    sessionId: 0,
    title: '',
    entries: [] as PanelEntry[],
    loading: false,
  })
  // Streams open in this view, aborted when it changes conversation or goes away (runs go on).
  const watchers = new Set<AbortController>()
  // Saves of one message go out one after another, so an older content never lands last.
  const saveChains = new Map<number, Promise<unknown>>()

  const saving = () => opts.saving()

  function busy(): boolean {
    return state.entries.some((e) => e.watching)
  }

  function stopWatching(): void {
    for (const w of watchers) w.abort()
    watchers.clear()
  }

  async function loadSessions(): Promise<void> {
    if (!saving()) return
    state.sessions = await chatApi.sessions()
  }

  function entryOf(role: 'user' | 'ai', content: string, mid: number): PanelEntry {
    return { key: nextKey++, mid, entry: parseStored(role, content), live: false, watching: false, target: null }
  }

  async function openSession(id: number): Promise<void> {
    stopWatching()
    state.loading = true
    try {
      const messages = await chatApi.messages(id)
      state.sessionId = id
      state.title = state.sessions.find((s) => s.id === id)?.title ?? ''
      state.entries = messages.map((m) => entryOf(m.role === 'ai' ? 'ai' : 'user', m.content, m.id))
    } finally {
      state.loading = false
    }
    // The last run of the conversation may still be going: watch it again.
    const last = state.entries[state.entries.length - 1]
    if (last && last.entry.role === 'ai' && 'content' in last.entry) {
      const c = last.entry.content
      if (c.mode === 'auto' && c.runId && !isFinished(c)) {
        last.live = true
        void reattach(last)
      }
    }
  }

  /** Opens the newest conversation, or none when there is none yet. */
  async function openLatest(): Promise<void> {
    await loadSessions()
    if (state.sessions.length > 0) await openSession(state.sessions[0].id)
  }

  async function newSession(): Promise<void> {
    stopWatching()
    state.entries = []
    state.sessionId = 0
    state.title = ''
    if (!saving()) return
    const s = await chatApi.create('')
    state.sessionId = s.id
    state.title = s.title
    await loadSessions()
  }

  async function deleteSession(id: number): Promise<void> {
    await chatApi.remove(id)
    if (id === state.sessionId) {
      stopWatching()
      state.entries = []
      state.sessionId = 0
      state.title = ''
    }
    await loadSessions()
  }

  function save(p: PanelEntry): void {
    if (!saving() || !state.sessionId || p.mid === 0 || !('content' in p.entry)) return
    const sessionId = state.sessionId
    const mid = p.mid
    const content = storedAssistant(p.entry.content)
    const prev = saveChains.get(mid) ?? Promise.resolve()
    const next = prev
      .catch(() => undefined)
      .then(() => chatApi.update(sessionId, mid, content))
      .catch((err) => opts.notify('保存对话失败：' + errorText(err)))
    saveChains.set(mid, next)
    void next.finally(() => {
      if (saveChains.get(mid) === next) saveChains.delete(mid)
    })
  }

  // A conversation to save into: the open one, or a new one made for the first message.
  async function ensureSession(prompt: string): Promise<void> {
    if (!state.sessionId) {
      const s = await chatApi.create('')
      state.sessionId = s.id
      state.title = s.title
    }
    if (state.entries.length === 0 && (state.title === '' || state.title === '新会话')) {
      const title = titleFromPrompt(prompt)
      if (title) {
        await chatApi.rename(state.sessionId, title)
        state.title = title
      }
    }
  }

  async function send(prompt: string, o: SendOptions): Promise<void> {
    const history = historyFor(
      state.entries.map((e) => e.entry),
      o.rounds,
    )
    const user: PanelEntry = {
      key: nextKey++,
      mid: 0,
      entry: { role: 'user', text: prompt },
      live: false,
      watching: false,
      target: null,
    }
    const content = newAssistantContent(o.mode, prompt)
    const reply: PanelEntry = { key: nextKey++, mid: 0, entry: { role: 'ai', content }, live: true, watching: true, target: o.target }

    if (saving()) {
      try {
        await ensureSession(prompt)
        user.mid = await chatApi.append(state.sessionId, 'user', storedUser(prompt))
        reply.mid = await chatApi.append(state.sessionId, 'ai', storedAssistant(content))
      } catch (err) {
        // The question still goes out; only its record is missing.
        opts.notify('保存对话失败：' + errorText(err))
      }
    }
    state.entries.push(user, reply)
    // Work on the reactive copy from here on, so the view follows every change.
    const p = state.entries[state.entries.length - 1]
    void loadSessions().catch(() => undefined)

    const body = {
      server_id: o.target.serverId,
      prompt,
      history,
      reasoning_effort: o.reasoning,
      model_id: o.modelId,
    }
    if (o.mode === 'chat') await runChat(p, body)
    else await runAgent(p, { ...body, approval_mode: o.approvalMode })
  }

  function contentOf(p: PanelEntry): AssistantContent {
    return (p.entry as { content: AssistantContent }).content
  }

  function fail(p: PanelEntry, err: unknown): void {
    const c = contentOf(p)
    c.status = 'failed'
    c.error = err instanceof NetworkError ? err.message : errorText(err, '请求失败')
    if (c.mode === 'auto') c.runId = ''
  }

  async function runChat(p: PanelEntry, body: Parameters<typeof assistApi.chatStream>[0]): Promise<void> {
    const c = contentOf(p)
    const ctl = new AbortController()
    watchers.add(ctl)
    let ended = false
    try {
      const res = await assistApi.chatStream(body, p.target?.guest ?? null, ctl.signal)
      await readEventStream(res.body!, (e) => {
        const data = parseData(e)
        if (e.event === 'reasoning') c.reasoning += String(data?.text ?? '')
        else if (e.event === 'content') c.streamText += String(data?.text ?? '')
        else if (e.event === 'done') {
          ended = true
          c.answer = typeof data?.content === 'string' ? data.content : c.streamText
          c.status = 'done'
        } else if (e.event === 'error') {
          ended = true
          c.status = 'failed'
          c.error = String(data?.message ?? '请求失败')
        }
      })
      if (!ended) {
        c.status = 'failed'
        c.error = CHAT_CUT_SHORT
      }
    } catch (err) {
      if (ctl.signal.aborted) {
        // The view moved on; what arrived so far is kept.
        if (!ended) {
          c.status = 'failed'
          c.error = c.error || '已中断'
        }
      } else if (!ended) {
        fail(p, err instanceof NetworkError || err instanceof ApiError ? err : readFailure(c))
      }
    } finally {
      watchers.delete(ctl)
      p.watching = false
      save(p)
    }
  }

  // A body that broke off while being read: for a chat this is the stream ending early.
  function readFailure(c: AssistantContent): Error {
    return new Error(c.streamText || c.reasoning ? CHAT_CUT_SHORT : '网络连接失败')
  }

  // Applies one event of an agent stream; true once the run's final event has been seen.
  function onAgentEvent(p: PanelEntry, e: StreamEvent): boolean {
    const data = parseData(e) as AgentEvent | null
    if (!data) return false
    const event: AgentEvent = { ...data, kind: data.kind || e.event }
    const c = contentOf(p)
    const before = c.status
    applyAgentEvent(c, event)
    // Saved at the moments a reload must find: the run id, a wait for the user, the end.
    if (event.kind === 'run_start' || event.kind === 'approval_request' || event.kind === 'question') save(p)
    else if (event.kind === 'decision_resolved' && before !== 'running') save(p)
    else if (event.kind === 'snapshot' && isFinished(c)) save(p)
    return isFinalKind(event.kind) || (event.kind === 'snapshot' && isFinished(c))
  }

  async function runAgent(p: PanelEntry, body: Parameters<typeof assistApi.agentRun>[0]): Promise<void> {
    const ctl = new AbortController()
    watchers.add(ctl)
    let ended = false
    try {
      const res = await assistApi.agentRun(body, p.target?.guest ?? null, ctl.signal)
      await readEventStream(res.body!, (e) => {
        if (onAgentEvent(p, e)) ended = true
      })
    } catch (err) {
      if (ctl.signal.aborted) return
      if (!contentOf(p).runId) {
        // Refused before the run began, or broke off before its id arrived: nothing to re-attach to.
        fail(p, err instanceof NetworkError || err instanceof ApiError ? err : new NetworkError())
        ended = true
      }
    } finally {
      watchers.delete(ctl)
    }
    if (ctl.signal.aborted) {
      p.watching = false
      return
    }
    if (ended) {
      p.watching = false
      save(p)
      return
    }
    if (!contentOf(p).runId) {
      fail(p, new Error(CHAT_CUT_SHORT))
      p.watching = false
      save(p)
      return
    }
    await reattach(p)
  }

  /** Watches a run again by its id: up to three tries, 1 s and then 2 s apart. */
  async function reattach(p: PanelEntry): Promise<void> {
    const c = contentOf(p)
    const ctl = new AbortController()
    watchers.add(ctl)
    p.watching = true
    // Streams that deliver events and then close (a watcher that fell behind) restart the count, a few times.
    let restarts = 0
    try {
      for (let attempt = 0; attempt <= REATTACH_DELAYS_MS.length; attempt++) {
        if (attempt > 0) {
          await sleep(REATTACH_DELAYS_MS[attempt - 1], ctl.signal)
        }
        if (ctl.signal.aborted) return
        let ended = false
        let heard = false
        try {
          const res = await assistApi.agentAttach(c.runId, p.target?.guest ?? null, ctl.signal)
          await readEventStream(res.body!, (e) => {
            heard = true
            if (onAgentEvent(p, e)) ended = true
          })
        } catch (err) {
          if (ctl.signal.aborted) return
          if (err instanceof ApiError && err.status === 404) {
            c.status = 'failed'
            c.error = REATTACH_GONE_TEXT
            c.runId = ''
            c.awaitingApproval = false
            c.awaitingUser = false
            c.question = null
            c.decisionId = ''
            save(p)
            return
          }
        }
        if (ended) {
          save(p)
          return
        }
        if (heard && restarts < 20) {
          restarts++
          attempt = -1
        }
      }
      opts.notify(REATTACH_FAILED)
    } finally {
      watchers.delete(ctl)
      p.watching = false
    }
  }

  async function decide(p: PanelEntry, action: Decision['action'], answer = ''): Promise<void> {
    const c = contentOf(p)
    if (!c.runId) return
    try {
      await assistApi.decide(
        { run_id: c.runId, action, decision_id: c.decisionId, answer },
        p.target?.guest ?? null,
      )
    } catch (err) {
      opts.notify(errorText(err, '操作失败'))
      throw err
    }
  }

  return {
    state,
    busy,
    loadSessions,
    openSession,
    openLatest,
    newSession,
    deleteSession,
    send,
    decide,
    reattach,
    dispose: stopWatching,
  }
}

function parseData(e: StreamEvent): Record<string, unknown> | null {
  try {
    const v = JSON.parse(e.data)
    return typeof v === 'object' && v !== null ? (v as Record<string, unknown>) : null
  } catch {
    return null
  }
}

function sleep(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    const t = setTimeout(resolve, ms)
    signal.addEventListener(
      'abort',
      () => {
        clearTimeout(t)
        resolve()
      },
      { once: true },
    )
  })
}
