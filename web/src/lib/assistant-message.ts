// The assistant's messages as the panel keeps and saves them, and how an agent run's events change them.
//
// A saved user message is the JSON {"text"}; a saved assistant message is the JSON form of
// AssistantContent below. Content that is not JSON (written by something else) is shown as plain text.

export interface AgentStep {
  index: number
  name: string
  command: string
  description: string
  output: string
  output_truncated?: boolean
  requires_approval: boolean
  dangerous: boolean
  status: string
  error: string
}

export interface AgentQuestion {
  id: string
  text: string
  options: string[]
}

export interface Interaction {
  question: string
  answer: string
}

export interface AgentSnapshot {
  status: string
  steps: AgentStep[] | null
  text: string
  reasoning: string
  answer: string
  message: string
  question: AgentQuestion | null
  decision_id: string
  approval_index: number
  interactions: Interaction[] | null
}

export interface AgentEvent {
  kind: string
  sequence: number
  run_id: string
  decision_id?: string
  question?: AgentQuestion
  state?: AgentSnapshot
  text?: string
  index?: number
  step?: AgentStep
  answer?: string
  steps?: AgentStep[] | null
  message?: string
}

export type AssistantMode = 'auto' | 'chat'

export interface AssistantContent {
  answer: string
  reasoning: string
  error: string
  steps: AgentStep[]
  runId: string
  streamText: string
  // chat: "streaming", "done", "failed"; agent: the run's status ("running", "awaiting_approval",
  // "awaiting_user", "done", "failed", "aborted")
  status: string
  question: AgentQuestion | null
  decisionId: string
  approvalIndex: number
  interactions: Interaction[]
  awaitingUser: boolean
  awaitingApproval: boolean
  awaitingStepLimit: boolean
  taskPrompt: string
  mode: AssistantMode
}

export function newAssistantContent(mode: AssistantMode, taskPrompt: string): AssistantContent {
  return {
    answer: '',
    reasoning: '',
    error: '',
    steps: [],
    runId: '',
    streamText: '',
    status: mode === 'chat' ? 'streaming' : 'running',
    question: null,
    decisionId: '',
    approvalIndex: 0,
    interactions: [],
    awaitingUser: false,
    awaitingApproval: false,
    awaitingStepLimit: false,
    taskPrompt,
    mode,
  }
}

const FINAL_STATUSES = new Set(['done', 'failed', 'aborted'])

/** True once the message's request or run has ended, one way or another. */
export function isFinished(m: AssistantContent): boolean {
  return FINAL_STATUSES.has(m.status)
}

/** The final event kinds of an agent run. */
export function isFinalKind(kind: string): boolean {
  return kind === 'done' || kind === 'error' || kind === 'aborted'
}

function putStep(steps: AgentStep[], step: AgentStep | undefined): void {
  if (!step || !step.index) return
  const at = steps.findIndex((s) => s.index === step.index)
  if (at >= 0) steps[at] = step
  else steps.push(step)
}

function clearWaiting(m: AssistantContent): void {
  m.question = null
  m.decisionId = ''
  m.approvalIndex = 0
  m.awaitingUser = false
  m.awaitingApproval = false
}

/** Applies one agent event to a message, as the server applies it to the run's snapshot. */
export function applyAgentEvent(m: AssistantContent, e: AgentEvent): void {
  switch (e.kind) {
    case 'snapshot': {
      const s = e.state
      if (!s) return
      m.runId = e.run_id
      m.status = s.status || 'running'
      m.steps = [...(s.steps ?? [])]
      m.streamText = s.text
      m.reasoning = s.reasoning
      m.answer = s.answer
      m.error = m.status === 'failed' || m.status === 'aborted' ? s.message : ''
      m.question = s.question
      m.decisionId = s.decision_id
      m.approvalIndex = s.approval_index
      m.interactions = [...(s.interactions ?? [])]
      m.awaitingApproval = m.status === 'awaiting_approval'
      m.awaitingUser = m.status === 'awaiting_user'
      if (isFinished(m)) m.runId = ''
      return
    }
    case 'run_start':
      m.runId = e.run_id
      m.status = 'running'
      return
    case 'reasoning':
      m.reasoning += e.text ?? ''
      return
    case 'content':
      m.streamText += e.text ?? ''
      return
    case 'step_start':
    case 'step_status':
    case 'step_output':
      putStep(m.steps, e.step)
      return
    case 'approval_request':
      putStep(m.steps, e.step)
      m.status = 'awaiting_approval'
      m.awaitingApproval = true
      m.decisionId = e.decision_id ?? ''
      m.approvalIndex = e.index ?? 0
      return
    case 'question':
      m.status = 'awaiting_user'
      m.awaitingUser = true
      m.question = e.question ?? null
      m.decisionId = e.decision_id ?? ''
      return
    case 'decision_resolved':
      m.status = 'running'
      clearWaiting(m)
      return
    case 'user_answer':
      m.interactions.push({ question: e.question?.text ?? '', answer: e.text ?? '' })
      return
    case 'done':
    case 'error':
    case 'aborted':
      m.status = e.kind === 'done' ? 'done' : e.kind === 'error' ? 'failed' : 'aborted'
      m.answer = e.answer ?? ''
      m.error = e.kind === 'done' ? '' : e.message ?? ''
      if (e.steps) m.steps = [...e.steps]
      m.runId = ''
      clearWaiting(m)
      return
  }
}

// --- saved form -------------------------------------------------------------------------------------------

export interface UserEntry {
  role: 'user'
  text: string
}
export interface AssistantEntry {
  role: 'ai'
  content: AssistantContent
}
export interface PlainEntry {
  role: 'user' | 'ai'
  plain: string
}
export type ChatEntry = UserEntry | AssistantEntry | PlainEntry

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

/** A stored message back into the panel's form; anything not in the expected JSON shape is plain text. */
export function parseStored(role: string, content: string): ChatEntry {
  const who = role === 'ai' ? 'ai' : 'user'
  let value: unknown
  try {
    value = JSON.parse(content)
  } catch {
    return { role: who, plain: content }
  }
  if (!isObject(value)) return { role: who, plain: content }
  if (who === 'user') {
    return typeof value.text === 'string' ? { role: 'user', text: value.text } : { role: who, plain: content }
  }
  const mode: AssistantMode = value.mode === 'chat' ? 'chat' : 'auto'
  const base = newAssistantContent(mode, '')
  const merged = { ...base } as unknown as Record<string, unknown>
  for (const key of Object.keys(base)) {
    const v = value[key]
    const want = (base as unknown as Record<string, unknown>)[key]
    if (v === undefined) continue
    if (Array.isArray(want) ? Array.isArray(v) : want === null ? v === null || isObject(v) : typeof v === typeof want) {
      merged[key] = v
    }
  }
  return { role: 'ai', content: merged as unknown as AssistantContent }
}

export function storedUser(text: string): string {
  return JSON.stringify({ text })
}

export function storedAssistant(m: AssistantContent): string {
  return JSON.stringify(m)
}

// --- history sent with a request --------------------------------------------------------------------------

export interface HistoryMessage {
  role: 'user' | 'assistant'
  content: string
}

/** Longest text of one history entry (the server refuses entries over 64,000 bytes). */
const HISTORY_ENTRY_CHARS = 16000

function clipText(text: string): string {
  if (text.length <= HISTORY_ENTRY_CHARS) return text
  let cut = HISTORY_ENTRY_CHARS
  // never split a surrogate pair
  const code = text.charCodeAt(cut - 1)
  if (code >= 0xd800 && code <= 0xdbff) cut--
  return text.slice(0, cut)
}

function assistantText(m: AssistantContent): string {
  return m.answer || m.streamText
}

/**
 * The conversation so far as chat messages, at most `rounds` user-and-answer rounds (the newest), starting
 * with a user message. Empty entries, failed answers with no text and plain entries of unknown form are
 * left out.
 */
export function historyFor(entries: ChatEntry[], rounds: number): HistoryMessage[] {
  const out: HistoryMessage[] = []
  for (const e of entries) {
    let text = ''
    if ('plain' in e) text = e.plain
    else if (e.role === 'user') text = e.text
    else text = assistantText(e.content)
    if (text.trim() === '') continue
    out.push({ role: e.role === 'user' ? 'user' : 'assistant', content: clipText(text) })
  }
  const limit = Math.max(1, rounds) * 2
  let kept = out.slice(-limit)
  while (kept.length > 0 && kept[0].role !== 'user') kept = kept.slice(1)
  return kept
}

/** The title a new conversation takes from its first prompt. */
export function titleFromPrompt(prompt: string): string {
  return Array.from(prompt.trim().replace(/\s+/g, ' ')).slice(0, 20).join('')
}

// --- progressive reveal -----------------------------------------------------------------------------------

/** Characters revealed per animation frame. */
export const REVEAL_PER_FRAME = 2

/**
 * The text to show next: what is shown plus up to REVEAL_PER_FRAME more characters of `target`, never
 * splitting a surrogate pair. When `target` no longer starts with what is shown (a snapshot replaced it),
 * the shown text falls back to what the two share.
 */
export function revealStep(shown: string, target: string): string {
  let n = 0
  if (target.startsWith(shown)) n = shown.length
  else while (n < shown.length && n < target.length && shown[n] === target[n]) n++
  for (let i = 0; i < REVEAL_PER_FRAME && n < target.length; i++) {
    const code = target.charCodeAt(n)
    n += code >= 0xd800 && code <= 0xdbff && n + 1 < target.length ? 2 : 1
  }
  return target.slice(0, n)
}

// --- re-attaching ----------------------------------------------------------------------------------------

/** Waits before the 2nd and 3rd re-attach attempts; the first goes at once. */
export const REATTACH_DELAYS_MS = [1000, 2000]
export const REATTACH_GONE_TEXT =
  '无法恢复运行状态（服务可能重启或记录已过期），请先核对服务器实际状态再重新执行'
