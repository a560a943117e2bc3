// The pure pieces of the crontab tab: the checks a line passes before it is sent (the server makes the same
// ones and answers with the same words), and how a stored line reads.

// The longest line the server takes, in bytes of its UTF-8 form.
export const CRON_LINE_MAX_BYTES = 1024

// The server writes an edited line into an awk program between single quotes, so it refuses one holding a
// single quote; adding has no such limit.
export const EDIT_QUOTE_REFUSAL = '修改内容不能包含单引号（后端限制）。'

const encoder = new TextEncoder()

export function utf8Length(text: string): number {
  return encoder.encode(text).length
}

// Why a line cannot be added ("add") or put in place of another ("edit"); '' when it can.
export function cronLineProblem(line: string, mode: 'add' | 'edit'): string {
  if (!line.trim()) return '任务内容不能为空'
  if (utf8Length(line) > CRON_LINE_MAX_BYTES) return `任务内容过长（上限 ${CRON_LINE_MAX_BYTES} 字符）`
  if (/[\r\n]/.test(line)) return '任务内容不能包含换行'
  if (mode === 'edit' && line.includes("'")) return EDIT_QUOTE_REFUSAL
  const read = readCronLine(line)
  if (read.kind === 'job') {
    for (let i = 0; i < 5; i++) {
      const problem = scheduleFieldProblem(i, read.schedule[i])
      if (problem) return problem
    }
  }
  return ''
}

const RANGES: [number, number][] = [
  [0, 59],
  [0, 23],
  [1, 31],
  [1, 12],
  [0, 7],
]
const MONTH_NAMES = ['jan', 'feb', 'mar', 'apr', 'may', 'jun', 'jul', 'aug', 'sep', 'oct', 'nov', 'dec']
const DAY_NAMES = ['sun', 'mon', 'tue', 'wed', 'thu', 'fri', 'sat']

function fieldValue(i: number, text: string): number | null {
  if (/^\d+$/.test(text)) return Number(text)
  const lower = text.toLowerCase()
  if (i === 3 && MONTH_NAMES.includes(lower)) return MONTH_NAMES.indexOf(lower) + 1
  if (i === 4 && DAY_NAMES.includes(lower)) return DAY_NAMES.indexOf(lower)
  return null
}

// Why the i-th schedule field (minute, hour, day, month, weekday) is one cron would refuse or misread
// ("*/61", "24", "5-1"); '' when it is fine. Lists, ranges, steps and the month and day names are taken.
export function scheduleFieldProblem(i: number, field: string): string {
  const [lo, hi] = RANGES[i]
  const label = SCHEDULE_FIELDS[i].label
  const bad = (why: string) => `「${label}」字段 ${field} 无效：${why}`
  for (const item of field.split(',')) {
    const m = item.match(/^([^/]+)(?:\/(\d+))?$/)
    if (!m) return bad(`无法识别 ${item}`)
    const [, base, step] = m
    if (step !== undefined && (Number(step) < 1 || Number(step) > hi - lo + 1))
      return bad(`步长 ${step} 超出范围 1-${hi - lo + 1}`)
    if (base === '*') continue
    const r = base.match(/^([^-]+)(?:-([^-]+))?$/)
    if (!r) return bad(`无法识别 ${item}`)
    const from = fieldValue(i, r[1])
    const to = r[2] === undefined ? from : fieldValue(i, r[2])
    if (from === null || to === null) return bad(`无法识别 ${base}`)
    if (from < lo || from > hi || to < lo || to > hi) return bad(`取值应在 ${lo}-${hi} 之间`)
    if (from > to) return bad(`范围 ${base} 的起点大于终点`)
  }
  return ''
}

// The five schedule fields in their order, with what each takes.
export const SCHEDULE_FIELDS = [
  { label: '分', range: '0-59' },
  { label: '时', range: '0-23' },
  { label: '日', range: '1-31' },
  { label: '月', range: '1-12' },
  { label: '周', range: '0-7（0 和 7 都是周日）' },
] as const

// cron's shorthand schedules and what they stand for.
export const SPECIAL_SCHEDULES: Record<string, string> = {
  '@reboot': '开机时',
  '@yearly': '每年',
  '@annually': '每年',
  '@monthly': '每月',
  '@weekly': '每周',
  '@daily': '每天',
  '@midnight': '每天零点',
  '@hourly': '每小时',
}

export type CronLine =
  | { kind: 'blank' }
  | { kind: 'comment'; text: string }
  | { kind: 'env'; name: string; value: string }
  | { kind: 'job'; schedule: string[]; command: string }
  | { kind: 'special'; schedule: string; meaning: string; command: string }
  | { kind: 'other'; text: string }

const NAMES = 'jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec|sun|mon|tue|wed|thu|fri|sat'
const FIELD = new RegExp(`^(?:[0-9*,/?#LW-]|${NAMES})+$`, 'i')

// The leading schedule fields of a line (at most five) and the rest, its command.
function splitSchedule(text: string): { fields: string[]; command: string } {
  const words = text.trim().split(/\s+/)
  let n = 0
  while (n < 5 && n < words.length && FIELD.test(words[n])) n++
  return { fields: words.slice(0, n), command: words.slice(n).join(' ') }
}

// How a stored line reads: blank, a comment, a variable, a job with its five schedule fields (or a shorthand
// like @daily) and its command, or something cron itself would not take.
export function readCronLine(line: string): CronLine {
  const t = line.trim()
  if (!t) return { kind: 'blank' }
  if (t.startsWith('#')) return { kind: 'comment', text: t }
  const env = /^([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(.*)$/.exec(t)
  if (env) return { kind: 'env', name: env[1], value: env[2] }
  const special = /^(@[a-z]+)\s+(\S.*)$/.exec(t)
  if (special && special[1] in SPECIAL_SCHEDULES)
    return { kind: 'special', schedule: special[1], meaning: SPECIAL_SCHEDULES[special[1]], command: special[2] }
  // The command keeps its own spacing: it is the text after the fifth field.
  const job = /^(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S.*)$/.exec(t)
  if (job && job.slice(1, 6).every((f) => FIELD.test(f))) return { kind: 'job', schedule: job.slice(1, 6), command: job[6] }
  return { kind: 'other', text: t }
}

// Schedules offered as a starting point in the editor.
export const SCHEDULE_EXAMPLES = [
  { label: '每 5 分钟', schedule: '*/5 * * * *' },
  { label: '每小时', schedule: '0 * * * *' },
  { label: '每天 03:00', schedule: '0 3 * * *' },
  { label: '每周一 04:00', schedule: '0 4 * * 1' },
  { label: '每月 1 日', schedule: '0 0 1 * *' },
  { label: '开机时', schedule: '@reboot' },
]

// The line with its schedule replaced and its command kept. Whatever schedule fields the line starts with
// (a whole schedule, part of one, or a shorthand) are replaced.
export function withSchedule(line: string, schedule: string): string {
  const c = readCronLine(line)
  let command = ''
  if (c.kind === 'job' || c.kind === 'special') command = c.command
  else if (c.kind === 'other') command = c.text.startsWith('@') ? c.text.replace(/^@\S*\s*/, '') : splitSchedule(c.text).command
  return command ? `${schedule} ${command}` : `${schedule} `
}

// What the editor's helper shows under the line: the schedule fields typed so far (up to five), a shorthand
// schedule with its meaning, and the command.
export function scheduleParts(line: string): { fields: string[]; special: string; command: string } {
  const c = readCronLine(line)
  if (c.kind === 'job') return { fields: c.schedule, special: '', command: c.command }
  if (c.kind === 'special') return { fields: [], special: `${c.schedule}（${c.meaning}）`, command: c.command }
  if (c.kind === 'other' && !c.text.startsWith('@')) return { ...splitSchedule(c.text), special: '' }
  return { fields: [], special: '', command: '' }
}
