// The custom colours and background settings as CSS variables. The same code runs in the small script inlined
// into index.html (before the first paint) and in the application whenever the appearance changes.

export type ThemeName = 'dark' | 'light'

export interface CustomTheme {
  accent?: unknown
  text?: unknown
  accent_alpha?: unknown
  text_alpha?: unknown
}

export interface BackgroundSettings {
  global_image?: unknown
  terminal_image?: unknown
  panel_opacity?: unknown
  overlay_opacity?: unknown
  terminal_opacity?: unknown
  terminal_overlay_opacity?: unknown
}

export const BACKGROUND_DEFAULTS = {
  panel_opacity: 72,
  overlay_opacity: 20,
  terminal_opacity: 100,
  terminal_overlay_opacity: 0,
} as const

export function themeName(value: unknown): ThemeName {
  return value === 'light' ? 'light' : 'dark'
}

// "#rrggbb" or "rrggbb", any case, surrounded by white space; anything else is null.
export function normalizeColor(value: unknown): string | null {
  if (typeof value !== 'string') return null
  const v = value.trim().toLowerCase()
  if (/^#[0-9a-f]{6}$/.test(v)) return v
  if (/^[0-9a-f]{6}$/.test(v)) return '#' + v
  return null
}

// A percentage setting: not a finite number gives the fallback; then rounded and clamped.
export function percent(value: unknown, fallback: number, min: number, max: number): number {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN
  const v = Number.isFinite(n) ? Math.round(n) : fallback
  return Math.min(max, Math.max(min, v))
}

function rgb(hex: string): [number, number, number] {
  return [parseInt(hex.slice(1, 3), 16), parseInt(hex.slice(3, 5), 16), parseInt(hex.slice(5, 7), 16)]
}

function rgba(hex: string, alpha: number): string {
  const [r, g, b] = rgb(hex)
  return `rgba(${r}, ${g}, ${b}, ${+alpha.toFixed(4)})`
}

export const CUSTOM_THEME_VARS = [
  '--accent',
  '--border',
  '--text',
  '--accent-soft',
  '--accent-soft-strong',
  '--accent-hover',
  '--accent-contrast',
] as const

// The variables of a custom theme, or null when either colour is not acceptable (no custom colours then).
export function customThemeVars(custom: unknown): Record<string, string> | null {
  if (!custom || typeof custom !== 'object') return null
  const c = custom as CustomTheme
  const accent = normalizeColor(c.accent)
  const text = normalizeColor(c.text)
  if (!accent || !text) return null
  const a = percent(c.accent_alpha, 100, 0, 100) / 100
  const t = percent(c.text_alpha, 100, 0, 100) / 100
  const [r, g, b] = rgb(accent)
  const brightness = (r * 299 + g * 587 + b * 114) / 1000
  return {
    '--accent': rgba(accent, a),
    '--border': rgba(accent, a),
    '--text': rgba(text, t),
    '--accent-soft': rgba(accent, 0.14 * a),
    '--accent-soft-strong': rgba(accent, 0.3 * a),
    '--accent-hover': rgba(accent, 0.08 * a),
    '--accent-contrast': brightness >= 150 ? '#111827' : '#ffffff',
  }
}

export const BACKGROUND_VARS = ['--global-bg-image', '--bg-overlay-alpha', '--panel'] as const

function cssURL(url: string): string {
  return `url("${url.replace(/["\\\n\r]/g, (ch) => '\\' + ch.charCodeAt(0).toString(16) + ' ')}")`
}

// The variables of the background settings, or null when there is no global image.
export function backgroundVars(settings: unknown, theme: ThemeName): Record<string, string> | null {
  if (!settings || typeof settings !== 'object') return null
  const s = settings as BackgroundSettings
  if (typeof s.global_image !== 'string' || s.global_image === '') return null
  const overlay = percent(s.overlay_opacity, BACKGROUND_DEFAULTS.overlay_opacity, 0, 80) / 100
  const panel = percent(s.panel_opacity, BACKGROUND_DEFAULTS.panel_opacity, 20, 100) / 100
  return {
    '--global-bg-image': cssURL(s.global_image),
    '--bg-overlay-alpha': String(overlay),
    '--panel': theme === 'light' ? `rgba(255, 255, 255, ${panel})` : `rgba(26, 29, 36, ${panel})`,
  }
}

interface StyleTarget {
  dataset: DOMStringMap
  style: { setProperty(name: string, value: string): void; removeProperty(name: string): void }
}

// Applies theme, custom colours and background to the document element; every variable not given is removed
// so the stylesheet's defaults for the theme apply.
export function applyAppearance(el: StyleTarget, theme: ThemeName, custom: unknown, background: unknown): void {
  el.dataset.theme = theme
  const vars = { ...(customThemeVars(custom) ?? {}), ...(backgroundVars(background, theme) ?? {}) }
  for (const name of [...CUSTOM_THEME_VARS, ...BACKGROUND_VARS]) {
    if (name in vars) el.style.setProperty(name, vars[name])
    else el.style.removeProperty(name)
  }
}
