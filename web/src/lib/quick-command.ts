// Quick command templates: their {{name}} placeholders, the checks the command form makes before saving,
// the variables asked before a run, the filled command text, and the grouped, searchable list.

export type QuickCommandScope = 'all' | 'admin'

export interface QuickCommandVariable {
  name: string
  default: string
}

export interface QuickCommand {
  id: number
  name: string
  command: string
  variables: QuickCommandVariable[] | null
  scope: QuickCommandScope
  terminal_enabled: boolean
  online_enabled: boolean
  sort_order: number
  created_at?: string
  updated_at?: string
}

// A placeholder is the text between "{{" and the next "}}" holding no brace; its name is that text trimmed.
const PLACEHOLDER = /\{\{([^{}]*)\}\}/g

export const EMPTY_PLACEHOLDER = '存在空占位符 {{}}，请填写变量名'
export const UNCLOSED_PLACEHOLDER = '存在未闭合的 {{ 占位符'
export const NAME_REQUIRED = '名称不能为空'
export const COMMAND_REQUIRED = '命令不能为空'
export const NO_WAY_TO_RUN = '至少勾选一种执行方式'

export type Parsed<T> = { ok: true; value: T } | { ok: false; error: string }

function countOf(text: string, part: string): number {
  let n = 0
  for (let at = text.indexOf(part); at >= 0; at = text.indexOf(part, at + part.length)) n++
  return n
}

/** The distinct placeholder names of a command in order of first appearance, or why it is malformed. */
export function placeholders(command: string): Parsed<string[]> {
  const found = [...command.matchAll(PLACEHOLDER)].map((m) => m[1].trim())
  // Every "{{" must open a placeholder: one without its "}}", or with a brace inside, is left unclosed.
  if (found.length !== countOf(command, '{{')) return { ok: false, error: UNCLOSED_PLACEHOLDER }
  if (found.some((n) => n === '')) return { ok: false, error: EMPTY_PLACEHOLDER }
  return { ok: true, value: [...new Set(found)] }
}

export interface QuickCommandForm {
  name: string
  command: string
  variables: QuickCommandVariable[]
  scope: QuickCommandScope
  terminal_enabled: boolean
  online_enabled: boolean
}

export type QuickCommandPayload = Omit<QuickCommand, 'id' | 'created_at' | 'updated_at' | 'variables'> & {
  variables: QuickCommandVariable[]
}

/**
 * The record to send for a command form, or the first reason the page refuses it. Whether the declared
 * variables match the placeholders is the server's to say; here variable names are trimmed and wholly empty
 * rows of the variables table are dropped.
 */
export function quickCommandPayload(form: QuickCommandForm, sortOrder: number): Parsed<QuickCommandPayload> {
  const name = form.name.trim()
  if (!name) return { ok: false, error: NAME_REQUIRED }
  if (!form.command.trim()) return { ok: false, error: COMMAND_REQUIRED }
  if (!form.terminal_enabled && !form.online_enabled) return { ok: false, error: NO_WAY_TO_RUN }
  const parsed = placeholders(form.command)
  if (!parsed.ok) return parsed
  const variables = form.variables
    .map((v) => ({ name: v.name.trim(), default: v.default }))
    .filter((v) => v.name !== '' || v.default !== '')
  return {
    ok: true,
    value: {
      name,
      command: form.command,
      variables,
      scope: form.scope,
      terminal_enabled: form.terminal_enabled,
      online_enabled: form.online_enabled,
      sort_order: sortOrder,
    },
  }
}

/** Placeholder names of the command that the variables table does not declare yet, in command order. */
export function undeclaredVariables(command: string, variables: QuickCommandVariable[]): string[] {
  const declared = new Set(variables.map((v) => v.name.trim()))
  const parsed = placeholders(command)
  return parsed.ok ? parsed.value.filter((n) => !declared.has(n)) : []
}

export interface RunVariable {
  name: string
  default: string
  // no default: the answer may not be left empty
  required: boolean
}

/** What a run asks for: each placeholder name once, with the default its declaration gives. */
export function runVariables(cmd: Pick<QuickCommand, 'command' | 'variables'>): Parsed<RunVariable[]> {
  const parsed = placeholders(cmd.command)
  if (!parsed.ok) return parsed
  const defaults = new Map((cmd.variables ?? []).map((v) => [v.name.trim(), v.default ?? '']))
  return {
    ok: true,
    value: parsed.value.map((name) => {
      const d = defaults.get(name) ?? ''
      return { name, default: d, required: d === '' }
    }),
  }
}

/** The value of each variable: the answer, or the default for an empty answer; a required one left empty is refused. */
export function answerValues(vars: RunVariable[], answers: Record<string, string>): Parsed<Record<string, string>> {
  const values: Record<string, string> = {}
  for (const v of vars) {
    const answer = answers[v.name] ?? ''
    if (answer.trim() !== '') values[v.name] = answer
    else if (!v.required) values[v.name] = v.default
    else return { ok: false, error: `请填写变量 ${v.name}` }
  }
  return { ok: true, value: values }
}

/** The command with every placeholder replaced by its variable's value. */
export function fillCommand(command: string, values: Record<string, string>): string {
  return command.replace(PLACEHOLDER, (whole, name: string) => {
    const v = values[name.trim()]
    return v === undefined ? whole : v
  })
}

export interface CommandGroup {
  scope: QuickCommandScope
  label: string
  commands: QuickCommand[]
}

export const SCOPE_LABELS: Record<QuickCommandScope, string> = { all: '全用户可用', admin: '仅管理员可用' }

/** The commands matching the search (name or command text, any case), in the two scope groups; empty groups are left out. */
export function groupCommands(list: QuickCommand[], search: string): CommandGroup[] {
  const q = search.trim().toLowerCase()
  const hit = (c: QuickCommand) => !q || c.name.toLowerCase().includes(q) || c.command.toLowerCase().includes(q)
  return (['all', 'admin'] as const)
    .map((scope) => ({ scope, label: SCOPE_LABELS[scope], commands: list.filter((c) => c.scope === scope && hit(c)) }))
    .filter((g) => g.commands.length > 0)
}

/**
 * The list after moving one entry from one position to another, and the entries whose sort_order has to
 * change so that the stored order follows the list (positions become the sort keys).
 */
export function reorder<T extends { sort_order: number }>(
  list: readonly T[],
  from: number,
  to: number,
): { list: T[]; changed: T[] } {
  const next = list.slice()
  if (from < 0 || from >= next.length || to < 0 || to >= next.length || from === to) return { list: next, changed: [] }
  const [moved] = next.splice(from, 1)
  next.splice(to, 0, moved)
  const changed: T[] = []
  const out = next.map((item, i) => {
    if (item.sort_order === i) return item
    const updated = { ...item, sort_order: i }
    changed.push(updated)
    return updated
  })
  return { list: out, changed }
}
