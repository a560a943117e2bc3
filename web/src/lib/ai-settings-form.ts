// The forms of the AI settings dialog, apart from the page: a provider with its model rows, and the global
// AI settings. Inputs are held as text; these functions check them and turn them into what the API takes.
import type {
  AIModel,
  AIProvider,
  AIProviderPayload,
  AISettings,
  AISettingsPayload,
  ReasoningLevel,
} from '../api/ai-config'

export const PROVIDER_REQUIRED = '名称、Base URL 和至少一个模型必填'

export type Checked<T> = { ok: true; value: T } | { ok: false; error: string }

// ---- providers ----

export interface ModelRow {
  // stable key of the row in the list being edited
  key: number
  name: string
  // "" uses the provider's own default
  temperature: string
  top_p: string
}

export interface ProviderForm {
  name: string
  base_url: string
  // "" on an update keeps the stored key
  api_key: string
  models: ModelRow[]
}

let rowKeys = 0

export function emptyModelRow(): ModelRow {
  return { key: ++rowKeys, name: '', temperature: '', top_p: '' }
}

export function emptyProviderForm(): ProviderForm {
  return { name: '', base_url: '', api_key: '', models: [emptyModelRow()] }
}

/** The form of a saved provider. The key is never sent back, so it starts empty (keep the stored one). */
export function providerToForm(p: AIProvider): ProviderForm {
  const models = p.models.map((m) => ({
    key: ++rowKeys,
    name: m.name,
    temperature: m.temperature === null ? '' : String(m.temperature),
    top_p: m.top_p === null ? '' : String(m.top_p),
  }))
  return { name: p.name, base_url: p.base_url, api_key: '', models: models.length ? models : [emptyModelRow()] }
}

export const TEMPERATURE_RANGE = { min: 0, max: 2 }
export const TOP_P_RANGE = { min: 0, max: 1 }

/** "" → null (the provider's default); a plain decimal within [min, max] → its value; else undefined. */
export function optionalDecimal(text: string, min: number, max: number): number | null | undefined {
  const t = text.trim()
  if (t === '') return null
  if (!/^(\d+(\.\d*)?|\.\d+)$/.test(t)) return undefined
  const n = Number(t)
  return Number.isFinite(n) && n >= min && n <= max ? n : undefined
}

const isBlankRow = (m: ModelRow) => !m.name.trim() && !m.temperature.trim() && !m.top_p.trim()

/**
 * The payload of POST / PUT for the form, or the first reason it cannot be sent. Rows left wholly empty are
 * dropped; names, URL and key are sent trimmed; empty temperature / top_p are sent as null.
 */
export function providerPayload(form: ProviderForm): Checked<AIProviderPayload> {
  const rows = form.models.filter((m) => !isBlankRow(m))
  const name = form.name.trim()
  const base_url = form.base_url.trim()
  if (!name || !base_url || rows.length === 0) return { ok: false, error: PROVIDER_REQUIRED }
  const models: AIProviderPayload['models'] = []
  for (const [i, row] of rows.entries()) {
    const modelName = row.name.trim()
    if (!modelName) return { ok: false, error: `第 ${i + 1} 个模型的名称不能为空` }
    const temperature = optionalDecimal(row.temperature, TEMPERATURE_RANGE.min, TEMPERATURE_RANGE.max)
    if (temperature === undefined) {
      return { ok: false, error: `模型「${modelName}」的温度须为 ${TEMPERATURE_RANGE.min}-${TEMPERATURE_RANGE.max} 之间的数字，或留空` }
    }
    const top_p = optionalDecimal(row.top_p, TOP_P_RANGE.min, TOP_P_RANGE.max)
    if (top_p === undefined) {
      return { ok: false, error: `模型「${modelName}」的 top_p 须为 ${TOP_P_RANGE.min}-${TOP_P_RANGE.max} 之间的数字，或留空` }
    }
    models.push({ name: modelName, temperature, top_p })
  }
  return { ok: true, value: { name, base_url, api_key: form.api_key.trim(), models } }
}

/** "温度 0.7 · top_p 默认": a model's sampling settings in short. */
export function samplingText(m: Pick<AIModel, 'temperature' | 'top_p'>): string {
  const show = (v: number | null) => (v === null ? '默认' : String(v))
  return `温度 ${show(m.temperature)} · top_p ${show(m.top_p)}`
}

/**
 * Saving a provider gives its models new ids, and deleting it removes them. When the default model was
 * one of `before`, this is the default to store afterwards: the id of the model of the same name in
 * `after`, or "" (the first model) when there is none. null when the default was not among `before`.
 */
export function defaultAfterChange(defaultId: string, before: AIModel[], after: AIModel[]): string | null {
  const old = before.find((m) => String(m.id) === defaultId.trim())
  if (!old) return null
  const same = after.find((m) => m.name === old.name)
  return same ? String(same.id) : ''
}

// ---- global settings ----

export const REASONING_LEVELS: { value: ReasoningLevel; label: string }[] = [
  { value: 'low', label: '低' },
  { value: 'medium', label: '中' },
  { value: 'high', label: '高' },
  { value: 'max', label: '最高' },
]

export interface SettingsForm {
  default_model_id: string
  default_reasoning: ReasoningLevel
  history_rounds: string
  step_timeout: string
  max_concurrent: string
  guest_access: boolean
}

type RangedKey = 'history_rounds' | 'step_timeout' | 'max_concurrent'

/** The integer settings: their bounds (as the server checks them) and the value used when left empty. */
export const SETTING_RANGES: Record<RangedKey, { label: string; min: number; max: number; fallback: number }> = {
  history_rounds: { label: '历史对话轮数', min: 1, max: 50, fallback: 20 },
  step_timeout: { label: '命令步骤超时（秒）', min: 30, max: 3600, fallback: 600 },
  max_concurrent: { label: '同时运行的任务数', min: 1, max: 20, fallback: 8 },
}

export function settingsToForm(s: AISettings): SettingsForm {
  const level = REASONING_LEVELS.find((l) => l.value === s.default_reasoning)?.value ?? 'max'
  return {
    default_model_id: s.default_model_id ?? '',
    default_reasoning: level,
    history_rounds: s.history_rounds ?? '',
    step_timeout: s.step_timeout ?? '',
    max_concurrent: s.max_concurrent ?? '',
    guest_access: s.guest_access === true,
  }
}

/** "" (the default), or a whole number within the setting's bounds, normalised ("007" → "7"). */
function rangedValue(key: RangedKey, text: string): Checked<string> {
  const r = SETTING_RANGES[key]
  const t = text.trim()
  if (t === '') return { ok: true, value: '' }
  const n = /^\d+$/.test(t) ? Number(t) : NaN
  if (!(n >= r.min && n <= r.max)) {
    return { ok: false, error: `${r.label.replace(/（.*/, '')}须为 ${r.min}-${r.max} 的整数，或留空使用默认值 ${r.fallback}` }
  }
  return { ok: true, value: String(n) }
}

/** The body of PUT /api/ai/settings (all six members, since it replaces the group), or the first fault. */
export function settingsPayload(form: SettingsForm): Checked<AISettingsPayload> {
  const out: AISettingsPayload = {
    default_model_id: form.default_model_id.trim(),
    default_reasoning: form.default_reasoning,
    history_rounds: '',
    step_timeout: '',
    max_concurrent: '',
    guest_access: form.guest_access === true,
  }
  if (!REASONING_LEVELS.some((l) => l.value === form.default_reasoning)) {
    return { ok: false, error: '推理强度无效' }
  }
  for (const key of Object.keys(SETTING_RANGES) as RangedKey[]) {
    const v = rangedValue(key, form[key])
    if (!v.ok) return v
    out[key] = v.value
  }
  return { ok: true, value: out }
}

export interface ModelOptionGroup {
  type: 'group'
  key: string
  label: string
  children: { label: string; value: string }[]
}

export const FIRST_MODEL_LABEL = '未指定（使用第一个模型）'

/**
 * The choices of the default model: "" first, then every provider's models under the provider's name,
 * valued by the model id as text. A stored id no provider has any more is offered as such, so the select
 * does not show a bare number.
 */
export function defaultModelOptions(
  providers: AIProvider[],
  current: string,
): ({ label: string; value: string } | ModelOptionGroup)[] {
  const groups: ModelOptionGroup[] = providers
    .filter((p) => p.models.length > 0)
    .map((p) => ({
      type: 'group',
      key: 'provider-' + p.id,
      label: p.name,
      children: p.models.map((m) => ({ label: m.name, value: String(m.id) })),
    }))
  const known = current === '' || groups.some((g) => g.children.some((c) => c.value === current))
  return [
    { label: FIRST_MODEL_LABEL, value: '' },
    ...(known ? [] : [{ label: `已不存在的模型（#${current}），将使用第一个模型`, value: current }]),
    ...groups,
  ]
}
