import { afterEach, describe, expect, it } from 'vitest'
import { effectScope, nextTick } from 'vue'
import type { ServiceEntry } from '../api/admin'
import { countServices, filterServices, logTail } from './admin-services'
import { cronLineProblem, readCronLine, scheduleParts, withSchedule } from './admin-cron'
import { parsePortSpec, ruleText, rulesOpen } from './admin-firewall'
import { isPlainIP, loginLogQuery, rfc3339, type LoginLogQuery } from './admin-logs'
import { useLatest } from './admin-latest'

const unit = (name: string, active: string, description = ''): ServiceEntry => ({
  name,
  load: 'loaded',
  active,
  sub: '',
  enabled: 'enabled',
  description,
})

describe('service filters', () => {
  const list = [
    unit('ssh.service', 'active', 'OpenBSD Secure Shell server'),
    unit('cron.service', 'activating', 'Regular background program processing daemon'),
    unit('broken.service', 'failed', 'Something that crashed'),
    unit('old.service', 'inactive', 'Stopped unit'),
    unit('going.service', 'deactivating', 'Shell in shutdown'),
  ]
  const names = (l: ServiceEntry[]) => l.map((s) => s.name)

  it('sorts units into running, failed and the rest, and counts each', () => {
    expect(names(filterServices(list, 'active', ''))).toEqual(['ssh.service', 'cron.service'])
    expect(names(filterServices(list, 'failed', ''))).toEqual(['broken.service'])
    expect(names(filterServices(list, 'inactive', ''))).toEqual(['old.service', 'going.service'])
    expect(countServices(list)).toEqual({ all: 5, active: 2, failed: 1, inactive: 2 })
  })

  it('searches names and descriptions in any letter case, within the filter', () => {
    expect(names(filterServices(list, 'all', '  SHELL '))).toEqual(['ssh.service', 'going.service'])
    expect(names(filterServices(list, 'inactive', 'shell'))).toEqual(['going.service'])
    expect(names(filterServices(list, 'failed', 'shell'))).toEqual([])
  })

  it('takes log line counts from 1 to 1000 only', () => {
    expect([1, 200, 1000].map(logTail)).toEqual([1, 200, 1000])
    expect([0, 1001, 2.5, null, undefined, NaN].map(logTail)).toEqual([null, null, null, null, null, null])
  })
})

describe('crontab lines', () => {
  it.each([
    ['', 'add', '任务内容不能为空'],
    ['   \t', 'add', '任务内容不能为空'],
    ['a'.repeat(1024), 'add', ''],
    ['a'.repeat(1025), 'add', '任务内容过长（上限 1024 字符）'],
    // 341 three-byte characters are 1023 bytes, 342 are 1026: the limit counts bytes.
    ['时'.repeat(341), 'add', ''],
    ['时'.repeat(342), 'add', '任务内容过长（上限 1024 字符）'],
    ['* * * * * a\nb', 'add', '任务内容不能包含换行'],
    ['* * * * * a\rb', 'edit', '任务内容不能包含换行'],
    ["* * * * * echo 'hi'", 'add', ''],
    ["* * * * * echo 'hi'", 'edit', '修改内容不能包含单引号（后端限制）。'],
    ['* * * * * echo "hi" \\ $(date)', 'edit', ''],
    // Impossible schedule fields are refused here, before the server is asked.
    ['*/61 * * * * run', 'add', '「分」字段 */61 无效：步长 61 超出范围 1-60'],
    ['*/60 * * * * run', 'add', ''],
    ['0 24 * * * run', 'add', '「时」字段 24 无效：取值应在 0-23 之间'],
    ['0 0 0 * * run', 'add', '「日」字段 0 无效：取值应在 1-31 之间'],
    ['0 0 1 13 * run', 'add', '「月」字段 13 无效：取值应在 1-12 之间'],
    ['0 0 * * 5-1 run', 'add', '「周」字段 5-1 无效：范围 5-1 的起点大于终点'],
    ['0 0 * * 8 run', 'add', '「周」字段 8 无效：取值应在 0-7 之间'],
    ['0,15,30,45 9-17/2 1-31 jan-dec mon-fri run', 'add', ''],
    ['0 0 * * sun,7 run', 'add', ''],
    ['@daily run', 'add', ''],
  ] as const)('%j (%s) → %j', (line, mode, problem) => {
    expect(cronLineProblem(line, mode)).toBe(problem)
  })

  it('reads jobs, shorthand schedules, variables, comments and blank lines', () => {
    expect(readCronLine('*/5 1-3 * jan mon-fri  /usr/bin/backup  --all')).toEqual({
      kind: 'job',
      schedule: ['*/5', '1-3', '*', 'jan', 'mon-fri'],
      command: '/usr/bin/backup  --all',
    })
    expect(readCronLine('@daily run me')).toEqual({ kind: 'special', schedule: '@daily', meaning: '每天', command: 'run me' })
    expect(readCronLine('MAILTO=root')).toEqual({ kind: 'env', name: 'MAILTO', value: 'root' })
    expect(readCronLine('  # nightly')).toEqual({ kind: 'comment', text: '# nightly' })
    expect(readCronLine('  ')).toEqual({ kind: 'blank' })
    expect(readCronLine('@often x')).toEqual({ kind: 'other', text: '@often x' })
    expect(readCronLine('every day do it please now')).toEqual({ kind: 'other', text: 'every day do it please now' })
  })

  it('replaces whatever schedule a line starts with and keeps its command', () => {
    expect(withSchedule('*/5 * * * * /bin/job', '0 3 * * *')).toBe('0 3 * * * /bin/job')
    expect(withSchedule('@reboot /bin/job', '0 3 * * *')).toBe('0 3 * * * /bin/job')
    expect(withSchedule('*/5 * /bin/job', '@reboot')).toBe('@reboot /bin/job')
    expect(withSchedule('*/5 * * * *', '0 3 * * *')).toBe('0 3 * * * ')
    expect(withSchedule('/bin/job', '0 3 * * *')).toBe('0 3 * * * /bin/job')
    expect(withSchedule('', '@daily')).toBe('@daily ')
    expect(scheduleParts('*/5 2 /bin/x')).toEqual({ fields: ['*/5', '2'], special: '', command: '/bin/x' })
    expect(scheduleParts('@hourly /bin/x')).toEqual({ fields: [], special: '@hourly（每小时）', command: '/bin/x' })
  })
})

describe('port specifications', () => {
  const ok = (typed: string) => {
    const r = parsePortSpec(typed)
    if (!r.ok) throw new Error(r.error)
    return r.ranges.map((x) => (x.start === x.end ? String(x.start) : `${x.start}-${x.end}`))
  }
  const error = (typed: string) => {
    const r = parsePortSpec(typed)
    return r.ok ? '' : r.error
  }

  it('splits on both commas, drops duplicates, sorts and merges overlapping and adjacent ranges', () => {
    expect(ok('80， 443, 80')).toEqual(['80', '443'])
    expect(ok('80, 443，8000-8100')).toEqual(['80', '443', '8000-8100'])
    expect(ok('85-100,80-90')).toEqual(['80-100'])
    expect(ok('80-90, 91-95')).toEqual(['80-95'])
    expect(ok('80,81')).toEqual(['80-81'])
    expect(ok(Array.from({ length: 100 }, (_, i) => String(2 * i + 1)).join(','))).toHaveLength(100)
  })

  it.each([
    ['', '请输入有效的端口或端口范围'],
    [' , ，', '请输入有效的端口或端口范围'],
    ['http', '端口格式无效: "http"'],
    ['+80', '端口格式无效: "+80"'],
    ['80 - 90', '端口格式无效: "80 - 90"'],
    ['0', '端口必须在 1-65535 之间'],
    ['70000', '端口必须在 1-65535 之间'],
    ['0-10', '端口范围起点无效: 端口必须在 1-65535 之间'],
    ['10-70000', '端口范围终点无效: 端口必须在 1-65535 之间'],
    ['90-80', '端口范围起点不能大于终点: "90-80"'],
    [Array.from({ length: 101 }, (_, i) => String(2 * i + 1)).join(','), '端口数量过多（最多 100 个）'],
  ])('%j is refused with %j', (typed, message) => {
    expect(error(typed)).toBe(message)
  })

  it('names a rule by its port or range and tells which ports the rules open', () => {
    const rules = [
      { port: 22, port_end: 22, proto: 'tcp' },
      { port: 8000, port_end: 8100, proto: 'udp', comment: 'x' },
    ]
    expect(rules.map(ruleText)).toEqual(['22', '8000-8100'])
    expect(ruleText({ port: 53, proto: 'udp' })).toBe('53')
    expect(rulesOpen(rules, 22, 'tcp')).toBe(true)
    expect(rulesOpen(rules, 8050, 'udp')).toBe(true)
    expect(rulesOpen(rules, 8050, 'tcp')).toBe(false)
    expect(rulesOpen(null, 22, 'tcp')).toBe(false)
  })
})

describe('login-log queries', () => {
  const zone = process.env.TZ
  afterEach(() => {
    if (zone === undefined) delete process.env.TZ
    else process.env.TZ = zone
  })
  const base: LoginLogQuery = { from: null, to: null, status: 'all', page: 1, pageSize: 50, archive: '', force: false }

  it('writes moments with the browser zone offset, meaning the same instant to the server', () => {
    const ms = Date.UTC(2024, 4, 1, 2, 30, 15, 900)
    for (const [tz, text] of [
      ['UTC', '2024-05-01T02:30:15Z'],
      ['Asia/Kolkata', '2024-05-01T08:00:15+05:30'],
      ['America/St_Johns', '2024-05-01T00:00:15-02:30'],
    ]) {
      process.env.TZ = tz
      expect(rfc3339(ms)).toBe(text)
      expect(Date.parse(text)).toBe(ms - 900)
    }
  })

  it('sends bounds, status, archive and force only when set, and page and page size always within range', () => {
    expect(loginLogQuery(base).toString()).toBe('page=1&page_size=50')
    process.env.TZ = 'UTC'
    const q = loginLogQuery({
      ...base,
      from: Date.UTC(2024, 0, 1),
      to: Date.UTC(2024, 0, 2, 23, 59, 59),
      status: 'fail',
      page: 3,
      pageSize: 1000,
      archive: 'auth.log.1',
      force: true,
    })
    expect(Object.fromEntries(q)).toEqual({
      from: '2024-01-01T00:00:00Z',
      to: '2024-01-02T23:59:59Z',
      status: 'fail',
      page: '3',
      page_size: '200',
      archive: 'auth.log.1',
      force: '1',
    })
    expect(Object.fromEntries(loginLogQuery({ ...base, from: NaN, page: 0, pageSize: 0 }))).toEqual({ page: '1', page_size: '50' })
  })

  it('takes plain IPv4 and IPv6 addresses only', () => {
    for (const ip of ['203.0.113.7', ' 10.0.0.1 ', '0.0.0.0', '2001:db8::1', '::1', '::ffff:1.2.3.4']) expect(isPlainIP(ip), ip).toBe(true)
    for (const ip of ['1.2.3.4/24', '256.1.1.1', '01.2.3.4', '1.2.3', 'example.com', 'fe80::1%eth0', '2001:db8::1/64', ':::', ''])
      expect(isPlainIP(ip), ip).toBe(false)
  })
})

describe('useLatest', () => {
  it('aborts the load before when a new one starts, and stays loading until the newest settles', async () => {
    const scope = effectScope()
    const latest = scope.run(useLatest)!
    const seen: string[] = []
    const held: (() => void)[] = []
    const load = (name: string) => (signal: AbortSignal) =>
      new Promise<void>((resolve) => held.push(resolve)).then(() => {
        seen.push(signal.aborted ? `${name} aborted` : `${name} done`)
      })

    const first = latest.run(load('first'))
    const second = latest.run(load('second'))
    expect(latest.loading.value).toBe(true)
    held[0]()
    await first
    // The superseded load does not end the loading state of the newer one.
    expect(latest.loading.value).toBe(true)
    held[1]()
    await second
    expect(latest.loading.value).toBe(false)
    expect(seen).toEqual(['first aborted', 'second done'])

    // The end of the scope aborts what is in flight.
    const third = latest.run(load('third'))
    scope.stop()
    await nextTick()
    held[2]()
    await third
    expect(seen[2]).toBe('third aborted')
  })
})
