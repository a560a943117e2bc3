import { describe, expect, it } from 'vitest'
import {
  CODE_TOO_LARGE,
  DESCRIPTION_TOO_LONG,
  FILE_TOO_LARGE,
  MAX_FILE_BYTES,
  NAME_INVALID,
  PATH_INVALID,
  SORT_ORDER_INVALID,
  fileSizeError,
  pluginFieldsError,
  pluginFilePath,
  pluginFileURL,
  pluginFrameSrc,
  rawReadable,
  reorderPlugins,
} from './plugins'

describe('plugin file paths', () => {
  it.each([
    ['a\\b.js', 'a/b.js'],
    ['a/../b.js', 'b.js'],
    ['  css/app.css \n', 'css/app.css'],
    ['a//b/./c.js', 'a/b/c.js'],
    ['./index.html', 'index.html'],
    // only the metadata file at the top is reserved
    ['sub/plugin.json', 'sub/plugin.json'],
    ['...', '...'],
    ['图片/标志.png', '图片/标志.png'],
  ])('%j is stored as %j', (input, path) => {
    expect(pluginFilePath(input)).toEqual({ ok: true, value: path })
  })

  it.each([
    '',
    '   ',
    '../x',
    '/etc/passwd',
    '\\etc\\passwd',
    'a/../../x',
    'a/..',
    '/..',
    '.',
    'plugin.json',
    './plugin.json',
    'a/../plugin.json',
  ])('%j is refused', (input) => {
    expect(pluginFilePath(input)).toEqual({ ok: false, error: PATH_INVALID })
  })
})

describe("a plugin's fields", () => {
  const han = (n: number) => '插'.repeat(n)
  const emoji = (n: number) => '🧩'.repeat(n)

  it.each([
    ['a letter among spaces', ' a ', '', 0],
    ['64 Chinese characters', han(64), '', 3],
    ['500 characters of description, counted as code points', 'x', emoji(500), -2],
  ])('%s passes', (_, name, description, order) => {
    expect(pluginFieldsError(name, description, order)).toBe('')
  })

  it.each([
    ['an empty name', '', '', 0, NAME_INVALID],
    ['a blank name', ' \t ', '', 0, NAME_INVALID],
    ['65 Chinese characters', han(65), '', 0, NAME_INVALID],
    ['a description of 501 characters', 'x', emoji(501), 0, DESCRIPTION_TOO_LONG],
    ['a cleared sort order', 'x', '', null, SORT_ORDER_INVALID],
    ['a fractional sort order', 'x', '', 1.5, SORT_ORDER_INVALID],
  ])('%s is refused', (_, name, description, order, error) => {
    expect(pluginFieldsError(name, description, order)).toBe(error)
  })

  it('limits files by their UTF-8 size, the entry page with its own text', () => {
    expect(fileSizeError('a.js', 'x'.repeat(MAX_FILE_BYTES))).toBe('')
    expect(fileSizeError('a.js', 'x'.repeat(MAX_FILE_BYTES + 1))).toBe(FILE_TOO_LARGE)
    expect(fileSizeError('index.html', 'x'.repeat(MAX_FILE_BYTES + 1))).toBe(CODE_TOO_LARGE)
    // 2 bytes each: half as many characters already reach the limit
    expect(fileSizeError('a.js', 'é'.repeat(MAX_FILE_BYTES / 2))).toBe('')
    expect(fileSizeError('a.js', 'é'.repeat(MAX_FILE_BYTES / 2) + 'x')).toBe(FILE_TOO_LARGE)
  })
})

describe('ordering after a drag', () => {
  const list = (orders: number[]) => orders.map((sort_order, i) => ({ id: 'abcde'[i], sort_order }))
  const ids = (l: { id: string }[]) => l.map((p) => p.id).join('')

  it.each([
    // plugins made here all start at 0: moving one renumbers those that now differ from their position
    ['the last of three new ones to the top', [0, 0, 0], 2, 0, 'cab', 'ab'],
    ['the first to the end', [0, 1, 2, 3], 0, 3, 'bcda', 'bcda'],
    ['one step down', [0, 1, 2, 3], 1, 2, 'acbd', 'cb'],
    ['gapped orders to the top', [5, 10, 20], 2, 0, 'cab', 'cab'],
  ])('%s', (_, orders, from, to, order, changed) => {
    const r = reorderPlugins(list(orders), from, to)
    expect(ids(r.list)).toBe(order)
    expect(r.list.map((p) => p.sort_order)).toEqual(r.list.map((_, i) => i))
    expect(ids(r.changed)).toBe(changed)
  })

  it.each([
    [1, 1],
    [-1, 0],
    [0, 3],
  ])('a move from %i to %i changes nothing', (from, to) => {
    const before = list([0, 0, 0])
    const r = reorderPlugins(before, from, to)
    expect(r.changed).toEqual([])
    expect(r.list).toEqual(before)
  })

  it('keeps the other fields of a changed plugin and leaves the input alone', () => {
    const before = [
      { id: 'a', sort_order: 0, name: 'A', description: 'first' },
      { id: 'b', sort_order: 0, name: 'B', description: 'second' },
    ]
    const r = reorderPlugins(before, 1, 0)
    expect(r.changed).toEqual([{ id: 'a', sort_order: 1, name: 'A', description: 'first' }])
    expect(before[0].sort_order).toBe(0)
  })
})

describe('the frame address', () => {
  const entry = '/api/plugins/frame/0123abcd/index.html'
  it.each([
    [{ serverId: 7, sessionId: 'plgs-1', guest: false }, `${entry}?server_id=7&session_id=plgs-1`],
    // the guest token itself stays with the workspace
    [{ serverId: 0, sessionId: 'plgs-2', guest: true }, `${entry}?server_id=0&session_id=plgs-2&guest=1`],
    // a session that could not be opened: the page still shows, without one
    [{ serverId: 7, sessionId: null, guest: false }, `${entry}?server_id=7`],
    [{ serverId: null, sessionId: null, guest: false }, entry],
  ])('%j', (target, src) => {
    expect(pluginFrameSrc(entry, target)).toBe(src)
  })

  it('reaches a file of the plugin segment by segment', () => {
    expect(pluginFileURL('plg-1', 'css/app.css')).toBe('/api/plugins/plg-1/css/app.css')
    expect(pluginFileURL('plg-1', 'a b/#1?.png')).toBe('/api/plugins/plg-1/a%20b/%231%3F.png')
  })

  it.each([
    ['files', false],
    ['render', false],
    ['file', false],
    ['img/files', true],
    ['files.png', true],
  ])('the bytes of %j can be fetched: %s', (path, ok) => {
    // at the top, these names answer the file list, the entry page and the file endpoint instead
    expect(rawReadable(path)).toBe(ok)
  })
})
