import { describe, expect, it } from 'vitest'
import { numberedLabels } from './tab-labels'
import { tabShortcut, type KeyLike } from './tab-shortcuts'

describe('tab labels', () => {
  it('number the second and later tabs of one name, in the order they stand', () => {
    expect(numberedLabels(['web-01', 'db', 'web-01', 'web-01', 'db'])).toEqual([
      'web-01',
      'db',
      'web-01 (2)',
      'web-01 (3)',
      'db (2)',
    ])
    expect(numberedLabels([])).toEqual([])
  })
})

describe('tab shortcuts', () => {
  const key = (code: string, key: string, mods: Partial<KeyLike> = {}): KeyLike => ({
    code,
    key,
    ctrlKey: false,
    shiftKey: false,
    altKey: false,
    metaKey: false,
    ...mods,
  })
  const page = { inTerminal: false, altDigitsInTerminal: false }
  const terminal = { inTerminal: true, altDigitsInTerminal: false }

  it.each([
    ['Ctrl+Shift+T', key('KeyT', 'T', { ctrlKey: true, shiftKey: true }), { kind: 'new' }],
    ['Ctrl+Shift+W', key('KeyW', 'W', { ctrlKey: true, shiftKey: true }), { kind: 'close' }],
    ['Ctrl+Tab', key('Tab', 'Tab', { ctrlKey: true }), { kind: 'next' }],
    ['Ctrl+Shift+Tab', key('Tab', 'Tab', { ctrlKey: true, shiftKey: true }), { kind: 'previous' }],
    ['Alt+1', key('Digit1', '1', { altKey: true }), { kind: 'go', index: 0 }],
    ['Alt+9', key('Digit9', '9', { altKey: true }), { kind: 'go', index: 8 }],
    // a keyboard layout that types another character on the key still means the key
    ['Ctrl+Shift+T on another layout', key('KeyT', 'Е', { ctrlKey: true, shiftKey: true }), { kind: 'new' }],
  ])('%s acts outside a terminal and inside one', (_name, ev, action) => {
    expect(tabShortcut(ev, page)).toEqual(action)
    if (action.kind !== 'go') expect(tabShortcut(ev, terminal)).toEqual(action)
  })

  it.each([
    ['Ctrl+T (a shell key)', key('KeyT', 't', { ctrlKey: true })],
    ['Ctrl+W (delete a word)', key('KeyW', 'w', { ctrlKey: true })],
    ['Alt+0', key('Digit0', '0', { altKey: true })],
    ['Ctrl+Alt+1', key('Digit1', '1', { altKey: true, ctrlKey: true })],
    ['Tab', key('Tab', 'Tab')],
    ['Meta+Shift+T', key('KeyT', 'T', { metaKey: true, shiftKey: true })],
  ])('%s is left alone', (_name, ev) => {
    expect(tabShortcut(ev, page)).toBeNull()
    expect(tabShortcut(ev, terminal)).toBeNull()
  })

  it('leaves Alt+digits to the terminal program unless they were given to the tabs', () => {
    const alt3 = key('Digit3', '3', { altKey: true })
    expect(tabShortcut(alt3, terminal)).toBeNull()
    expect(tabShortcut(alt3, { inTerminal: true, altDigitsInTerminal: true })).toEqual({ kind: 'go', index: 2 })
  })
})
