import { describe, expect, it } from 'vitest'
import { ansiPalette, contrastRatio, MINIMUM_CONTRAST } from './term-palettes'
import { THEME_TERMINAL_COLORS, defaultTerminalPrefs, normalizeTerminalPrefs, terminalColors } from './term-prefs'

describe('terminal palettes', () => {
  it('computes the WCAG contrast ratio', () => {
    expect(contrastRatio('#000000', '#ffffff')).toBeCloseTo(21, 5)
    expect(contrastRatio('#ffffff', '#ffffff')).toBeCloseTo(1, 5)
    expect(contrastRatio('#777777', '#ffffff')).toBeCloseTo(4.48, 2)
  })

  it.each(['dark', 'light'] as const)('gives every one of the 16 colours legible contrast on the %s theme', (theme) => {
    const bg = THEME_TERMINAL_COLORS[theme].background
    const colours = Object.entries(ansiPalette('default', theme))
    expect(colours).toHaveLength(16)
    const illegible = colours.filter(([, c]) => contrastRatio(c, bg) < MINIMUM_CONTRAST).map(([n]) => n)
    expect(illegible).toEqual([])
  })

  it('keeps the light palette free of the white that vanished on a white page', () => {
    const light = ansiPalette('default', 'light')
    expect(contrastRatio(light.white, '#ffffff')).toBeGreaterThanOrEqual(4.5)
    // htop's function bar: black labels on cyan
    expect(contrastRatio(light.black, light.cyan)).toBeGreaterThanOrEqual(MINIMUM_CONTRAST - 0.5)
  })

  it('is chosen in the preferences, and an unknown choice falls back to the default', () => {
    const prefs = normalizeTerminalPrefs({ ...defaultTerminalPrefs(1280), palette: 'solarized' }, 1280)
    expect(terminalColors(prefs, 'light').blue).toBe('#268bd2')
    expect(terminalColors(prefs, 'dark').blue).toBe('#268bd2')
    const bad = normalizeTerminalPrefs({ ...defaultTerminalPrefs(1280), palette: 'neon' }, 1280)
    expect(bad.palette).toBe('default')
    expect(terminalColors(bad, 'light').white).toBe(ansiPalette('default', 'light').white)
  })
})
