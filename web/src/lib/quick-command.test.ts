import { describe, expect, it } from 'vitest'
import {
  COMMAND_REQUIRED,
  EMPTY_PLACEHOLDER,
  NAME_REQUIRED,
  NO_WAY_TO_RUN,
  UNCLOSED_PLACEHOLDER,
  answerValues,
  fillCommand,
  groupCommands,
  placeholders,
  quickCommandPayload,
  reorder,
  runVariables,
  undeclaredVariables,
  type QuickCommand,
  type QuickCommandForm,
} from './quick-command'

describe('placeholders', () => {
  it.each([
    ['ls {{dir}} && du -sh {{dir}}', ['dir']],
    ['df -h {{ path }}', ['path']],
    ['cp {{src}} {{ dst}} && ls {{src }}', ['src', 'dst']],
    ['echo plain', []],
    // a lone closing brace pair or a brace after a placeholder is text
    ['echo }} {{a}}}', ['a']],
  ])('%s gives %j', (command, names) => {
    expect(placeholders(command)).toEqual({ ok: true, value: names })
  })

  it.each([
    ['echo {{}}', EMPTY_PLACEHOLDER],
    ['echo {{   }} {{a}}', EMPTY_PLACEHOLDER],
    ['echo {{a', UNCLOSED_PLACEHOLDER],
    ['echo {{a}} {{b', UNCLOSED_PLACEHOLDER],
    // a brace inside leaves the outer "{{" without its placeholder
    ['echo {{a{b}}', UNCLOSED_PLACEHOLDER],
    ['echo {{{{a}}', UNCLOSED_PLACEHOLDER],
  ])('%s is refused with %s', (command, error) => {
    expect(placeholders(command)).toEqual({ ok: false, error })
  })
})

describe('the command form', () => {
  const form = (over: Partial<QuickCommandForm>): QuickCommandForm => ({
    name: 'disk',
    command: 'du -sh {{dir}}',
    variables: [{ name: 'dir', default: '/var' }],
    scope: 'all',
    terminal_enabled: true,
    online_enabled: true,
    ...over,
  })

  it.each([
    [{ name: '  ' }, NAME_REQUIRED],
    [{ command: ' \n ' }, COMMAND_REQUIRED],
    [{ terminal_enabled: false, online_enabled: false }, NO_WAY_TO_RUN],
    [{ command: 'echo {{}}' }, EMPTY_PLACEHOLDER],
    [{ command: 'echo {{a' }, UNCLOSED_PLACEHOLDER],
    // the first failing rule speaks
    [{ name: '', command: 'echo {{' }, NAME_REQUIRED],
  ])('%j is refused with %s', (over, error) => {
    expect(quickCommandPayload(form(over), 0)).toEqual({ ok: false, error })
  })

  it('sends the trimmed name, the command as typed, trimmed variable names without empty rows', () => {
    const r = quickCommandPayload(
      form({
        name: ' disk ',
        command: ' du -sh {{ dir }} ',
        variables: [
          { name: ' dir ', default: ' /var ' },
          { name: '', default: '' },
        ],
        scope: 'admin',
        online_enabled: false,
      }),
      7,
    )
    expect(r).toEqual({
      ok: true,
      value: {
        name: 'disk',
        command: ' du -sh {{ dir }} ',
        variables: [{ name: 'dir', default: ' /var ' }],
        scope: 'admin',
        terminal_enabled: true,
        online_enabled: false,
        sort_order: 7,
      },
    })
  })

  it('offers the placeholders not declared yet, once each, in command order', () => {
    expect(undeclaredVariables('cp {{b}} {{a}} {{b}} {{ c }}', [{ name: ' a ', default: '' }])).toEqual(['b', 'c'])
    expect(undeclaredVariables('echo {{a', [])).toEqual([])
  })
})

describe('running a command', () => {
  it('asks each variable once, with the declared default; one without a default is required', () => {
    const r = runVariables({
      command: 'ls {{dir}} && du -sh {{ dir }} | head -n {{n}}',
      variables: [
        { name: 'dir', default: '' },
        { name: 'n', default: '5' },
      ],
    })
    expect(r).toEqual({
      ok: true,
      value: [
        { name: 'dir', default: '', required: true },
        { name: 'n', default: '5', required: false },
      ],
    })
    expect(runVariables({ command: 'uptime', variables: null })).toEqual({ ok: true, value: [] })
    expect(runVariables({ command: 'echo {{}}', variables: [] })).toEqual({ ok: false, error: EMPTY_PLACEHOLDER })
  })

  it('fills empty answers with defaults, refuses a required one left empty, and fills every occurrence', () => {
    const vars = [
      { name: 'dir', default: '', required: true },
      { name: 'n', default: '5', required: false },
    ]
    expect(answerValues(vars, { dir: '  ', n: '' })).toEqual({ ok: false, error: '请填写变量 dir' })
    const values = answerValues(vars, { dir: '/srv/my dir', n: '' })
    expect(values).toEqual({ ok: true, value: { dir: '/srv/my dir', n: '5' } })
    if (!values.ok) return
    expect(fillCommand('ls {{dir}} && du -sh {{ dir }} | head -n {{n}}', values.value)).toBe(
      'ls /srv/my dir && du -sh /srv/my dir | head -n 5',
    )
    // a value that looks like a placeholder is put in as text, not filled again; "$&" is no pattern
    expect(fillCommand('echo {{a}} {{b}}', { a: '{{b}}', b: '$&' })).toBe('echo {{b}} $&')
  })
})

const cmd = (id: number, name: string, scope: 'all' | 'admin', command = 'uptime', sort_order = id): QuickCommand => ({
  id,
  name,
  command,
  variables: [],
  scope,
  terminal_enabled: true,
  online_enabled: true,
  sort_order,
})

describe('the list', () => {
  it('groups by scope in list order, searching name and command in any case, leaving empty groups out', () => {
    const list = [cmd(1, 'Disk usage', 'admin', 'df -h'), cmd(2, 'uptime', 'all'), cmd(3, 'logs', 'all', 'journalctl -n 50')]
    expect(groupCommands(list, '').map((g) => [g.label, g.commands.map((c) => c.id)])).toEqual([
      ['全用户可用', [2, 3]],
      ['仅管理员可用', [1]],
    ])
    expect(groupCommands(list, ' DISK ').map((g) => [g.scope, g.commands.map((c) => c.id)])).toEqual([['admin', [1]]])
    expect(groupCommands(list, 'JOURNAL').map((g) => g.commands.map((c) => c.id))).toEqual([[3]])
    expect(groupCommands(list, 'nothing')).toEqual([])
  })

  it('moving an entry renumbers the list by position and names only the entries that changed', () => {
    const list = [cmd(1, 'a', 'all', 'x', 0), cmd(2, 'b', 'all', 'x', 1), cmd(3, 'c', 'all', 'x', 2)]
    const down = reorder(list, 0, 1)
    expect(down.list.map((c) => [c.id, c.sort_order])).toEqual([
      [2, 0],
      [1, 1],
      [3, 2],
    ])
    expect(down.changed.map((c) => c.id).sort()).toEqual([1, 2])
    // equal or scattered keys (older records) get distinct ones
    const scattered = [cmd(1, 'a', 'all', 'x', 0), cmd(2, 'b', 'all', 'x', 0), cmd(3, 'c', 'all', 'x', 9)]
    expect(reorder(scattered, 2, 0).list.map((c) => [c.id, c.sort_order])).toEqual([
      [3, 0],
      [1, 1],
      [2, 2],
    ])
    expect(reorder(list, 0, 5).changed).toEqual([])
    expect(list[0].sort_order).toBe(0)
  })
})
