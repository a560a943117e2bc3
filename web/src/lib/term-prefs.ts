// Terminal preferences: stored locally under "terminal_prefs" (version 3) and saved with the settings.
import type { ThemeName } from './theme-vars'
import { ansiPalette, isPaletteName, type AnsiPalette, type PaletteName } from './term-palettes'

export const TERM_PREFS_VERSION = 3

export type CursorStyle = 'block' | 'bar' | 'underline'

export interface TerminalPrefs {
  version: number
  background: string
  foreground: string
  fontSize: number
  followTheme: boolean
  fontWeight: string
  fontWeightBold: string
  lineHeight: number
  letterSpacing: number
  cursorStyle: CursorStyle
  cursorBlink: boolean
  cursorColor: string
  scrollback: number
  palette: PaletteName
  // Alt+1…9 switch tabs also while a terminal has the keyboard (else they are the program's keys)
  altDigitsToTabs: boolean
}

export const THEME_TERMINAL_COLORS: Record<ThemeName, { background: string; foreground: string; cursor: string }> = {
  dark: { background: '#0f1115', foreground: '#e6e9ef', cursor: '#22c55e' },
  light: { background: '#ffffff', foreground: '#1f2937', cursor: '#16a34a' },
}

export const SELECTION_COLORS: Record<ThemeName, { background: string; foreground: string }> = {
  dark: { background: 'rgba(59, 130, 246, 0.55)', foreground: '#ffffff' },
  light: { background: 'rgba(37, 99, 235, 0.40)', foreground: '#1f2937' },
}

export const NARROW_WINDOW_PX = 860

export function defaultTerminalPrefs(windowWidth: number): TerminalPrefs {
  return {
    version: TERM_PREFS_VERSION,
    background: THEME_TERMINAL_COLORS.dark.background,
    foreground: THEME_TERMINAL_COLORS.dark.foreground,
    fontSize: windowWidth <= NARROW_WINDOW_PX ? 10 : 14,
    followTheme: true,
    fontWeight: 'normal',
    fontWeightBold: 'bold',
    lineHeight: 1,
    letterSpacing: 0,
    cursorStyle: 'block',
    cursorBlink: true,
    cursorColor: '',
    scrollback: 1000,
    palette: 'default',
    altDigitsToTabs: false,
  }
}

function num(value: unknown, fallback: number): number {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN
  return Number.isFinite(n) ? n : fallback
}

function clamp(n: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, n))
}

export function normalizeWeight(value: unknown, fallback: string): string {
  if (value === 'normal' || value === 'bold') return value
  const s = typeof value === 'number' ? String(value) : value
  if (typeof s === 'string' && /^[1-9]00$/.test(s)) return s
  return fallback
}

function color(value: unknown, fallback: string): string {
  return typeof value === 'string' && /^#[0-9a-fA-F]{6}$/.test(value.trim()) ? value.trim().toLowerCase() : fallback
}

// Stored preferences of another version (or none) give the defaults; each member is checked and clamped.
export function normalizeTerminalPrefs(raw: unknown, windowWidth: number): TerminalPrefs {
  const d = defaultTerminalPrefs(windowWidth)
  if (!raw || typeof raw !== 'object') return d
  const p = raw as Record<string, unknown>
  if (p.version !== TERM_PREFS_VERSION) return d
  const cursor = p.cursorStyle
  return {
    version: TERM_PREFS_VERSION,
    background: color(p.background, d.background),
    foreground: color(p.foreground, d.foreground),
    fontSize: clamp(Math.round(num(p.fontSize, d.fontSize)), 8, 32),
    followTheme: typeof p.followTheme === 'boolean' ? p.followTheme : d.followTheme,
    fontWeight: normalizeWeight(p.fontWeight, d.fontWeight),
    fontWeightBold: normalizeWeight(p.fontWeightBold, d.fontWeightBold),
    lineHeight: clamp(num(p.lineHeight, d.lineHeight), 1, 2.5),
    letterSpacing: clamp(num(p.letterSpacing, d.letterSpacing), 0, 10),
    cursorStyle: cursor === 'bar' || cursor === 'underline' || cursor === 'block' ? cursor : d.cursorStyle,
    cursorBlink: typeof p.cursorBlink === 'boolean' ? p.cursorBlink : d.cursorBlink,
    cursorColor: p.cursorColor === '' ? '' : color(p.cursorColor, d.cursorColor),
    scrollback: clamp(Math.round(num(p.scrollback, d.scrollback)), 100, 100000),
    palette: isPaletteName(p.palette) ? p.palette : d.palette,
    altDigitsToTabs: typeof p.altDigitsToTabs === 'boolean' ? p.altDigitsToTabs : d.altDigitsToTabs,
  }
}

export interface TerminalColors extends AnsiPalette {
  background: string
  foreground: string
  cursor: string
  selectionBackground: string
  selectionForeground: string
}

// The colours the terminal widget uses under a theme.
export function terminalColors(prefs: TerminalPrefs, theme: ThemeName): TerminalColors {
  const t = THEME_TERMINAL_COLORS[theme]
  const base = prefs.followTheme ? t : { background: prefs.background, foreground: prefs.foreground }
  return {
    ...ansiPalette(prefs.palette, theme),
    background: base.background,
    foreground: base.foreground,
    cursor: prefs.cursorColor || t.cursor,
    selectionBackground: SELECTION_COLORS[theme].background,
    selectionForeground: SELECTION_COLORS[theme].foreground,
  }
}
