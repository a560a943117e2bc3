import { describe, expect, it } from 'vitest'
import { applyLatches, controlCode, encodeOnScreenKey } from './keys'
import { newSessionId } from './sid'
import { defaultTerminalPrefs, normalizeTerminalPrefs, terminalColors } from './term-prefs'
import { parsePersistedTabs, persistableTabs, type ServerRecord } from './tabs-persist'
import { backgroundVars, customThemeVars, normalizeColor } from './theme-vars'
import { makeQuickServer, nextPath, portFromQuery } from './quick-server'

describe('session ids', () => {
  it('uses the browser UUID when there is one', () => {
    expect(newSessionId({ randomUUID: () => 'u-1' })).toBe('u-1')
  })
  it('falls back to sid-<time base 36>-<8 base-36 chars> without it, or when it throws', () => {
    const throwing = {
      randomUUID: () => {
        throw new Error('insecure')
      },
    }
    for (const crypto of [null, {}, throwing]) {
      const id = newSessionId(crypto, () => 1700000000000, () => 0.5)
      expect(id).toBe(`sid-${(1700000000000).toString(36)}-iiiiiiii`)
    }
    expect(newSessionId(null)).toMatch(/^sid-[0-9a-z]+-[0-9a-z]{8}$/)
  })
})

describe('on-screen keys and latches', () => {
  it.each([
    ['Esc', false, false, '\x1b'],
    ['Tab', true, false, '\t'],
    ['Home', false, false, '\x1b[H'],
    ['End', false, false, '\x1b[F'],
    ['Up', false, false, '\x1b[A'],
    ['Down', false, false, '\x1b[B'],
    ['Left', false, false, '\x1b[D'],
    ['Right', false, false, '\x1b[C'],
    ['Up', true, true, '\x1b[1;7A'],
    ['Left', true, false, '\x1b[1;5D'],
    ['End', false, true, '\x1b[1;3F'],
  ] as const)('%s with ctrl=%s alt=%s', (key, ctrl, alt, want) => {
    expect(encodeOnScreenKey(key, { ctrl, alt })).toBe(want)
  })

  it('turns a typed character into its control code while Ctrl is latched', () => {
    const ctrl = { ctrl: true, alt: false }
    expect(applyLatches('c', ctrl)).toBe('\x03')
    expect(applyLatches('C', ctrl)).toBe('\x03')
    expect(applyLatches('a', ctrl)).toBe('\x01')
    expect(applyLatches('z', ctrl)).toBe('\x1a')
    expect(applyLatches(' ', ctrl)).toBe('\x00')
    expect(applyLatches('3', ctrl)).toBe('\x1b')
    expect(applyLatches('7', ctrl)).toBe('\x1f')
    expect(applyLatches('8', ctrl)).toBe('\x7f')
    expect(applyLatches('[', ctrl)).toBe('\x1b')
    expect(applyLatches(']', ctrl)).toBe('\x1d')
    expect(applyLatches(String.fromCharCode(220), ctrl)).toBe('\x1c')
    // characters without a control code are dropped; the rest of a multi-character input passes
    expect(applyLatches('!', ctrl)).toBe('')
    expect(applyLatches('9', ctrl)).toBe('')
    expect(applyLatches('cd', ctrl)).toBe('\x03d')
  })

  it('puts ESC in front with Alt, alone or with Ctrl', () => {
    expect(applyLatches('x', { ctrl: false, alt: true })).toBe('\x1bx')
    expect(applyLatches('c', { ctrl: true, alt: true })).toBe('\x1b\x03')
    expect(applyLatches('x', { ctrl: false, alt: false })).toBe('x')
    expect(applyLatches('', { ctrl: true, alt: false })).toBe('')
  })

  it('has no control code for characters outside the table', () => {
    expect(controlCode('0')).toBeNull()
    expect(controlCode('é')).toBeNull()
  })
})

describe('terminal preferences', () => {
  it('gives the defaults for a missing or older version, with a smaller font in a narrow window', () => {
    expect(normalizeTerminalPrefs(undefined, 1280)).toEqual(defaultTerminalPrefs(1280))
    expect(normalizeTerminalPrefs({ version: 2, fontSize: 20 }, 1280).fontSize).toBe(14)
    expect(defaultTerminalPrefs(860).fontSize).toBe(10)
    expect(defaultTerminalPrefs(861).fontSize).toBe(14)
  })

  it('clamps and rounds each member', () => {
    const p = normalizeTerminalPrefs(
      {
        version: 3,
        fontSize: 40.4,
        lineHeight: 0.5,
        letterSpacing: 12,
        scrollback: 50.2,
        fontWeight: '450',
        fontWeightBold: '700',
        cursorStyle: 'beam',
        cursorColor: 'red',
        background: '#ABCDEF',
      },
      1280,
    )
    expect(p).toMatchObject({
      fontSize: 32,
      lineHeight: 1,
      letterSpacing: 10,
      scrollback: 100,
      fontWeight: 'normal',
      fontWeightBold: '700',
      cursorStyle: 'block',
      cursorColor: '',
      background: '#abcdef',
    })
    expect(normalizeTerminalPrefs({ version: 3, fontSize: 7, scrollback: 1e9, lineHeight: 3 }, 1280)).toMatchObject({
      fontSize: 8,
      scrollback: 100000,
      lineHeight: 2.5,
    })
    expect(normalizeTerminalPrefs({ version: 3, fontSize: 'x' }, 1280).fontSize).toBe(14)
  })

  it('follows the theme colours unless told otherwise', () => {
    const d = defaultTerminalPrefs(1280)
    expect(terminalColors(d, 'light')).toMatchObject({ background: '#ffffff', foreground: '#1f2937', cursor: '#16a34a' })
    expect(terminalColors(d, 'dark')).toMatchObject({
      background: '#0f1115',
      cursor: '#22c55e',
      selectionBackground: 'rgba(59, 130, 246, 0.55)',
      selectionForeground: '#ffffff',
    })
    const own = { ...d, followTheme: false, background: '#000000', foreground: '#00ff00', cursorColor: '#ff0000' }
    expect(terminalColors(own, 'light')).toMatchObject({ background: '#000000', foreground: '#00ff00', cursor: '#ff0000' })
  })
})

describe('tab persistence', () => {
  const saved: ServerRecord = { id: 7, name: 'web', host: 'h', port: 22, username: 'root' }
  const guest = makeQuickServer('10.0.0.5', 'root', 22, 'tok-g', false, 1)
  const adminQuick = makeQuickServer('10.0.0.6', 'root', 2222, 'tok-a', true, 2)

  it('keeps saved servers and logged-in quick connections, never guest ones', () => {
    const kept = persistableTabs([
      { sid: 'a', server: saved },
      { sid: 'b', server: guest },
      { sid: 'c', server: adminQuick },
    ])
    expect(kept.map((t) => t.sid)).toEqual(['a', 'c'])
    const back = parsePersistedTabs(JSON.stringify(kept))
    expect(back.map((t) => [t.sid, t.server.sid, t.server.guestToken])).toEqual([
      ['a', 'a', undefined],
      ['c', 'c', 'tok-a'],
    ])
  })

  it('drops malformed entries and repeated sids', () => {
    expect(parsePersistedTabs('not json')).toEqual([])
    expect(parsePersistedTabs('{"sid":"a"}')).toEqual([])
    const text = JSON.stringify([
      { sid: 'a', server: saved },
      { sid: 'a', server: saved },
      { sid: '', server: saved },
      { sid: 'x', server: { ...saved, id: 'seven' } },
      { sid: 'y', server: guest },
      { sid: 'z', server: { ...adminQuick, guestToken: '' } },
      null,
    ])
    expect(parsePersistedTabs(text).map((t) => t.sid)).toEqual(['a'])
  })
})

describe('theme variables', () => {
  it('normalises colours', () => {
    expect(normalizeColor(' #ABCDEF ')).toBe('#abcdef')
    expect(normalizeColor('abcdef')).toBe('#abcdef')
    for (const bad of ['abc', '#abcd', '#gggggg', 12, null]) expect(normalizeColor(bad)).toBeNull()
  })

  it('picks the contrast colour from the accent brightness', () => {
    const base = { text: '#000000', accent_alpha: 100, text_alpha: 100 }
    expect(customThemeVars({ ...base, accent: '#FFFFFF' })?.['--accent-contrast']).toBe('#111827')
    expect(customThemeVars({ ...base, accent: '#000000' })?.['--accent-contrast']).toBe('#ffffff')
    expect(customThemeVars({ ...base, accent: 'abc' })).toBeNull()
  })

  it('scales the soft accents by the opacity and treats a non-number opacity as 100', () => {
    const v = customThemeVars({ accent: '#102030', text: 'ffffff', accent_alpha: 50, text_alpha: 'x' })!
    expect(v['--accent']).toBe('rgba(16, 32, 48, 0.5)')
    expect(v['--border']).toBe('rgba(16, 32, 48, 0.5)')
    expect(v['--accent-soft']).toBe('rgba(16, 32, 48, 0.07)')
    expect(v['--accent-soft-strong']).toBe('rgba(16, 32, 48, 0.15)')
    expect(v['--accent-hover']).toBe('rgba(16, 32, 48, 0.04)')
    expect(v['--text']).toBe('rgba(255, 255, 255, 1)')
  })

  it('clamps the background overlay and panel opacity', () => {
    const v = backgroundVars({ global_image: '/api/ui/files/bg-1.png', overlay_opacity: 95, panel_opacity: 5 }, 'dark')!
    expect(v['--bg-overlay-alpha']).toBe('0.8')
    expect(v['--panel']).toBe('rgba(26, 29, 36, 0.2)')
    expect(v['--global-bg-image']).toBe('url("/api/ui/files/bg-1.png")')
    const d = backgroundVars({ global_image: 'x.png' }, 'light')!
    expect(d['--bg-overlay-alpha']).toBe('0.2')
    expect(d['--panel']).toBe('rgba(255, 255, 255, 0.72)')
    expect(backgroundVars({ panel_opacity: 50 }, 'dark')).toBeNull()
  })
})

describe('quick connections', () => {
  it('names the tab user@host, with the port when it is not 22', () => {
    expect(makeQuickServer('10.0.0.5', 'root', 22, 't', false, 5).name).toBe('root@10.0.0.5')
    expect(makeQuickServer('host', 'user', 2222, 't', true, 5)).toMatchObject({
      id: 'quick-5',
      name: 'user@host:2222',
      quick: true,
      adminQuick: true,
    })
  })
  it.each([
    ['2222', 2222],
    ['70000', 22],
    ['0', 22],
    ['22a', 22],
    [undefined, 22],
    ['65535', 65535],
  ])('port %s from the address gives %s', (q, want) => {
    expect(portFromQuery(q)).toBe(want)
  })
  it('goes to "next" after login only when it begins with "/"', () => {
    expect(nextPath('/plugins')).toBe('/plugins')
    expect(nextPath('plugins')).toBe('/workspace')
    expect(nextPath(undefined)).toBe('/workspace')
  })
})
