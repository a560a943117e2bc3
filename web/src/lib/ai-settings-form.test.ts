import { describe, expect, it } from 'vitest'
import type { AIModel, AIProvider, AISettings } from '../api/ai-config'
import {
  PROVIDER_REQUIRED,
  defaultAfterChange,
  defaultModelOptions,
  emptyModelRow,
  emptyProviderForm,
  optionalDecimal,
  providerPayload,
  providerToForm,
  samplingText,
  settingsPayload,
  settingsToForm,
  type ProviderForm,
  type SettingsForm,
} from './ai-settings-form'

function row(name: string, temperature = '', top_p = '') {
  return { ...emptyModelRow(), name, temperature, top_p }
}

function form(over: Partial<ProviderForm>): ProviderForm {
  return { name: 'OpenAI', base_url: 'https://api.example.com/v1', api_key: '', models: [row('gpt-4o')], ...over }
}

const model = (id: number, name: string, temperature: number | null = null, top_p: number | null = null): AIModel => ({
  id,
  provider_id: 1,
  name,
  temperature,
  top_p,
})

describe('provider form → payload', () => {
  it('trims the text, drops wholly empty rows, and sends empty sampling values as null', () => {
    const r = providerPayload(
      form({
        name: '  DeepSeek ',
        base_url: ' https://api.deepseek.com/v1 ',
        api_key: ' sk-1 ',
        models: [row(' chat ', '0.7', ''), row('', '', ''), row('reasoner', '', '.9'), row('  ', ' ', '')],
      }),
    )
    expect(r).toEqual({
      ok: true,
      value: {
        name: 'DeepSeek',
        base_url: 'https://api.deepseek.com/v1',
        api_key: 'sk-1',
        models: [
          { name: 'chat', temperature: 0.7, top_p: null },
          { name: 'reasoner', temperature: null, top_p: 0.9 },
        ],
      },
    })
  })

  it.each([
    ['no name', { name: '  ' }],
    ['no base URL', { base_url: '' }],
    ['no model', { models: [] }],
    ['only empty model rows', { models: [row(''), row(' ')] }],
  ])('refuses %s with the required-fields message', (_, over) => {
    expect(providerPayload(form(over))).toEqual({ ok: false, error: PROVIDER_REQUIRED })
  })

  it('refuses a model row with sampling values but no name, and values out of range or not numbers', () => {
    expect(providerPayload(form({ models: [row('a'), row('', '0.5')] }))).toEqual({
      ok: false,
      error: '第 2 个模型的名称不能为空',
    })
    for (const [t, p] of [['2.5', ''], ['-1', ''], ['abc', ''], ['1e1', ''], ['', '1.1'], ['', '0x1']]) {
      const r = providerPayload(form({ models: [row('m', t, p)] }))
      expect(r.ok, `${t} / ${p}`).toBe(false)
      if (!r.ok) expect(r.error).toMatch(t ? /温度/ : /top_p/)
    }
  })

  it('reads a decimal within bounds, "" as null, anything else as invalid', () => {
    expect(optionalDecimal(' 0 ', 0, 2)).toBe(0)
    expect(optionalDecimal('2', 0, 2)).toBe(2)
    expect(optionalDecimal('1.', 0, 2)).toBe(1)
    expect(optionalDecimal('', 0, 2)).toBeNull()
    for (const bad of ['2.01', '+1', '1,5', 'NaN', 'Infinity', '.']) expect(optionalDecimal(bad, 0, 2)).toBeUndefined()
  })

  it('round-trips a saved provider; its key starts empty so an update keeps the stored one', () => {
    const saved: AIProvider = {
      id: 3,
      name: 'P',
      base_url: 'http://x/v1',
      api_key: '',
      models: [model(7, 'a', 0.2, null), model(8, 'b', null, 1)],
      created_at: '2024-01-01 00:00:00',
    }
    const f = providerToForm(saved)
    expect(f.api_key).toBe('')
    expect(f.models.map((m) => [m.name, m.temperature, m.top_p])).toEqual([
      ['a', '0.2', ''],
      ['b', '', '1'],
    ])
    expect(new Set(f.models.map((m) => m.key)).size).toBe(2)
    const back = providerPayload(f)
    expect(back.ok && back.value.models).toEqual([
      { name: 'a', temperature: 0.2, top_p: null },
      { name: 'b', temperature: null, top_p: 1 },
    ])
    // A provider stored without models still gets a row to type into.
    expect(providerToForm({ ...saved, models: [] }).models).toHaveLength(1)
    expect(emptyProviderForm().models).toHaveLength(1)
  })

  it('summarises sampling values', () => {
    expect(samplingText(model(1, 'a', 0.7, null))).toBe('温度 0.7 · top_p 默认')
    expect(samplingText(model(1, 'a', 0, 0.95))).toBe('温度 0 · top_p 0.95')
  })
})

describe('the default model across provider changes', () => {
  const before = [model(5, 'fast'), model(6, 'smart')]
  it('follows a re-saved model to its new id by name, or falls back to the first model', () => {
    expect(defaultAfterChange('6', before, [model(9, 'fast'), model(10, 'smart')])).toBe('10')
    expect(defaultAfterChange('6', before, [model(9, 'fast')])).toBe('')
    expect(defaultAfterChange('6', before, [])).toBe('')
  })
  it('leaves a default outside the provider alone', () => {
    expect(defaultAfterChange('', before, [])).toBeNull()
    expect(defaultAfterChange('12', before, [model(9, 'fast')])).toBeNull()
  })
})

describe('global settings', () => {
  const base: SettingsForm = {
    default_model_id: '',
    default_reasoning: 'max',
    history_rounds: '',
    step_timeout: '',
    max_concurrent: '',
    guest_access: false,
  }

  it('sends all six members, empty ones as "" and numbers normalised', () => {
    const r = settingsPayload({ ...base, default_model_id: '4', default_reasoning: 'low', history_rounds: ' 007 ', max_concurrent: '20', guest_access: true })
    expect(r).toEqual({
      ok: true,
      value: { default_model_id: '4', default_reasoning: 'low', history_rounds: '7', step_timeout: '', max_concurrent: '20', guest_access: true },
    })
  })

  it.each([
    ['history_rounds', '0', /历史对话轮数须为 1-50/],
    ['history_rounds', '51', /1-50/],
    ['history_rounds', 'x', /1-50/],
    ['step_timeout', '29', /命令步骤超时须为 30-3600/],
    ['step_timeout', '3601', /30-3600/],
    ['step_timeout', '60.5', /30-3600/],
    ['max_concurrent', '21', /同时运行的任务数须为 1-20/],
    ['max_concurrent', '-1', /1-20/],
  ] as const)('refuses %s = %s', (key, value, message) => {
    const r = settingsPayload({ ...base, [key]: value })
    expect(r.ok).toBe(false)
    if (!r.ok) expect(r.error).toMatch(message)
  })

  it('accepts the bounds themselves', () => {
    const r = settingsPayload({ ...base, history_rounds: '50', step_timeout: '30', max_concurrent: '1' })
    expect(r.ok && [r.value.history_rounds, r.value.step_timeout, r.value.max_concurrent]).toEqual(['50', '30', '1'])
    const r2 = settingsPayload({ ...base, history_rounds: '1', step_timeout: '3600' })
    expect(r2.ok).toBe(true)
  })

  it('reads the server record; an unknown reasoning level shows as the server default "max"', () => {
    const s: AISettings = {
      default_model_id: '3',
      default_reasoning: 'medium',
      history_rounds: '',
      step_timeout: '600',
      max_concurrent: '8',
      guest_access: false,
      max_steps: '0',
      run_timeout: '0',
    }
    expect(settingsToForm(s)).toEqual({ ...base, default_model_id: '3', default_reasoning: 'medium', step_timeout: '600', max_concurrent: '8' })
    expect(settingsToForm({ ...s, default_reasoning: '' }).default_reasoning).toBe('max')
  })

  it('offers every provider model as a choice, and names a stale default instead of showing its number', () => {
    const providers: AIProvider[] = [
      { id: 1, name: 'A', base_url: 'u', api_key: '', models: [model(5, 'fast'), model(6, 'smart')], created_at: '' },
      { id: 2, name: 'Empty', base_url: 'u', api_key: '', models: [], created_at: '' },
    ]
    const opts = defaultModelOptions(providers, '6')
    expect(opts).toEqual([
      { label: '未指定（使用第一个模型）', value: '' },
      {
        type: 'group',
        key: 'provider-1',
        label: 'A',
        children: [
          { label: 'fast', value: '5' },
          { label: 'smart', value: '6' },
        ],
      },
    ])
    const stale = defaultModelOptions(providers, '99')
    expect(stale[1]).toEqual({ label: '已不存在的模型（#99），将使用第一个模型', value: '99' })
  })
})
