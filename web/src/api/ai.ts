// The assistant's calls: saved conversations, the chat stream, and the agent's runs and decisions.
import { ApiError, api, withGuest } from './client'
import type { HistoryMessage } from '../lib/assistant-message'

export interface ChatSession {
  id: number
  title: string
  created_at: string
  updated_at: string
  message_count: number
  preview?: string
}

export interface StoredMessage {
  id: number
  session_id: number
  role: string
  content: string
  created_at: string
}

const noGuest = { guest: null }

export const chatApi = {
  sessions: async () => (await api.get<{ sessions: ChatSession[] | null }>('/api/ai/sessions', noGuest)).sessions ?? [],
  // An empty title reuses the newest conversation that has no message yet.
  create: (title = '') => api.post<ChatSession>('/api/ai/sessions', { title }, noGuest),
  rename: (id: number, title: string) => api.put(`/api/ai/sessions/${id}`, { title }, noGuest),
  remove: (id: number) => api.del(`/api/ai/sessions/${id}`, noGuest),
  messages: async (id: number) =>
    (await api.get<{ messages: StoredMessage[] | null }>(`/api/ai/sessions/${id}/messages`, noGuest)).messages ?? [],
  append: async (id: number, role: 'user' | 'ai', content: string) =>
    (await api.post<{ id: number }>(`/api/ai/sessions/${id}/messages`, { role, content }, noGuest)).id,
  update: (id: number, mid: number, content: string) =>
    api.put(`/api/ai/sessions/${id}/messages/${mid}`, { content }, noGuest),
}

export interface AssistRequest {
  server_id: number
  prompt: string
  history: HistoryMessage[]
  reasoning_effort: string
  model_id: number
}

export interface AgentRunRequest extends AssistRequest {
  approval_mode: 'request' | 'auto'
}

export interface Decision {
  run_id: string
  action: 'approve' | 'reject' | 'stop' | 'answer'
  decision_id: string
  answer: string
}

/** Thrown when the request could not be made at all. */
export class NetworkError extends Error {
  constructor() {
    super('网络连接失败')
    this.name = 'NetworkError'
  }
}

// A streaming request: resolves with the response once its head has arrived; a non-2xx answer becomes an
// ApiError with the server's text.
async function openStream(path: string, init: RequestInit, guest: string | null): Promise<Response> {
  let res: Response
  try {
    res = await fetch(withGuest(path, guest), {
      ...init,
      credentials: 'same-origin',
      headers: { Accept: 'text/event-stream', ...(init.body ? { 'Content-Type': 'application/json' } : {}) },
    })
  } catch (err) {
    if (init.signal?.aborted) throw err
    throw new NetworkError()
  }
  if (!res.ok) {
    let text = res.statusText || '请求失败'
    try {
      const body = JSON.parse(await res.text())
      if (typeof body?.error === 'string' && body.error) text = body.error
    } catch {
      // not JSON: the status text stands
    }
    throw new ApiError(res.status, text)
  }
  if (!res.body) throw new ApiError(res.status, '响应格式错误')
  return res
}

export const assistApi = {
  chatStream: (req: AssistRequest, guest: string | null, signal: AbortSignal) =>
    openStream('/api/ai/assist/stream', { method: 'POST', body: JSON.stringify(req), signal }, guest),
  agentRun: (req: AgentRunRequest, guest: string | null, signal: AbortSignal) =>
    openStream('/api/ai/agent/run', { method: 'POST', body: JSON.stringify(req), signal }, guest),
  agentAttach: (runId: string, guest: string | null, signal: AbortSignal) =>
    openStream(`/api/ai/agent/run/${encodeURIComponent(runId)}/stream`, { method: 'GET', signal }, guest),
  decide: (d: Decision, guest: string | null) => api.post('/api/ai/agent/decide', d, { guest }),
}
