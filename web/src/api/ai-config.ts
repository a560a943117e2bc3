// AI providers with their models, the global AI settings, the model test, and the reduced provider list
// a guest may read.
import { api } from './client'

export interface AIModel {
  id: number
  provider_id: number
  name: string
  // null: the provider's own default
  temperature: number | null
  top_p: number | null
}

export interface AIProvider {
  id: number
  name: string
  base_url: string
  // Always "" in answers: the key never leaves the server. On update, "" keeps the stored key.
  api_key: string
  models: AIModel[]
  created_at: string
}

/** What POST and PUT take: a provider without its server-side fields; model ids are ignored. */
export interface AIProviderPayload {
  name: string
  base_url: string
  api_key: string
  models: { name: string; temperature: number | null; top_p: number | null }[]
}

export type ReasoningLevel = 'low' | 'medium' | 'high' | 'max'

/** The global AI settings, all text; "" means unset (the server's default applies). */
export interface AISettings {
  default_model_id: string
  default_reasoning: ReasoningLevel | ''
  history_rounds: string
  step_timeout: string
  max_concurrent: string
  // whether guests may use the providers (off unless the owner allows it)
  guest_access: boolean
  // read-only: "0", no limit
  max_steps: string
  run_timeout: string
}

/** The members PUT /api/ai/settings stores; it replaces the whole group, so all six are sent. */
export type AISettingsPayload = Pick<
  AISettings,
  'default_model_id' | 'default_reasoning' | 'history_rounds' | 'step_timeout' | 'max_concurrent' | 'guest_access'
>

export interface ModelTestResult {
  ok: boolean
  error?: string
}

export interface GuestProvider {
  id: number
  name: string
  models: { id: number; name: string }[]
}

const noGuest = { guest: null }

export async function listProviders(): Promise<AIProvider[]> {
  const body = await api.get<{ providers: AIProvider[] | null }>('/api/ai/providers', noGuest)
  return (body.providers ?? []).map((p) => ({ ...p, models: p.models ?? [] }))
}

export function createProvider(p: AIProviderPayload): Promise<AIProvider> {
  return api.post<AIProvider>('/api/ai/providers', p, noGuest)
}

export async function updateProvider(id: number, p: AIProviderPayload): Promise<void> {
  await api.put(`/api/ai/providers/${id}`, p, noGuest)
}

export async function deleteProvider(id: number): Promise<void> {
  await api.del(`/api/ai/providers/${id}`, noGuest)
}

/** Sends "ping" to the model; the server gives it up to 15 s. A provider's refusal is {ok: false}. */
export function testModel(id: number): Promise<ModelTestResult> {
  return api.post<ModelTestResult>(`/api/ai/models/${id}/test`, {}, noGuest)
}

export function getAISettings(): Promise<AISettings> {
  return api.get<AISettings>('/api/ai/settings', noGuest)
}

export async function putAISettings(s: AISettingsPayload): Promise<void> {
  const body: AISettingsPayload = {
    default_model_id: s.default_model_id,
    default_reasoning: s.default_reasoning,
    history_rounds: s.history_rounds,
    step_timeout: s.step_timeout,
    max_concurrent: s.max_concurrent,
    guest_access: s.guest_access,
  }
  await api.put('/api/ai/settings', body, noGuest)
}

/** Providers and model names without URL or key: readable by a guest too (carries the guest token). */
export async function listGuestProviders(): Promise<GuestProvider[]> {
  const body = await api.get<{ providers: GuestProvider[] | null }>('/api/guest/providers')
  return (body.providers ?? []).map((p) => ({ ...p, models: p.models ?? [] }))
}
