// The 16 ANSI colours of the terminal. "default" is the workbench's own pair of palettes, one per theme,
// each colour legible on its theme's background (the light one's "white" is a grey, as in other light
// terminal themes: white text on a white page is invisible); the others are well-known palettes as their
// authors published them.
import type { ThemeName } from './theme-vars'

export interface AnsiPalette {
  black: string
  red: string
  green: string
  yellow: string
  blue: string
  magenta: string
  cyan: string
  white: string
  brightBlack: string
  brightRed: string
  brightGreen: string
  brightYellow: string
  brightBlue: string
  brightMagenta: string
  brightCyan: string
  brightWhite: string
}

export type PaletteName = 'default' | 'tango' | 'solarized' | 'xterm'

function palette(colors: string): AnsiPalette {
  const c = colors.trim().split(/\s+/)
  const [black, red, green, yellow, blue, magenta, cyan, white] = c
  const [brightBlack, brightRed, brightGreen, brightYellow, brightBlue, brightMagenta, brightCyan, brightWhite] =
    c.slice(8)
  return {
    black, red, green, yellow, blue, magenta, cyan, white,
    brightBlack, brightRed, brightGreen, brightYellow, brightBlue, brightMagenta, brightCyan, brightWhite,
  }
}

const OWN: Record<ThemeName, AnsiPalette> = {
  dark: palette(`
    #5c6370 #f87171 #4ade80 #facc15 #60a5fa #c084fc #22d3ee #d1d5db
    #7f8896 #fca5a5 #86efac #fde68a #93c5fd #d8b4fe #67e8f9 #f9fafb`),
  light: palette(`
    #1f2937 #b91c1c #15803d #a16207 #1d4ed8 #a21caf #0e7490 #6b7280
    #4b5563 #dc2626 #16803c #b45309 #2563eb #c026d3 #0e7fa0 #7b8391`),
}

const PUBLISHED: Record<Exclude<PaletteName, 'default'>, AnsiPalette> = {
  tango: palette(`
    #2e3436 #cc0000 #4e9a06 #c4a000 #3465a4 #75507b #06989a #d3d7cf
    #555753 #ef2929 #8ae234 #fce94f #729fcf #ad7fa8 #34e2e2 #eeeeec`),
  solarized: palette(`
    #073642 #dc322f #859900 #b58900 #268bd2 #d33682 #2aa198 #eee8d5
    #002b36 #cb4b16 #586e75 #657b83 #839496 #6c71c4 #93a1a1 #fdf6e3`),
  xterm: palette(`
    #000000 #cd0000 #00cd00 #cdcd00 #0000ee #cd00cd #00cdcd #e5e5e5
    #7f7f7f #ff0000 #00ff00 #ffff00 #5c5cff #ff00ff #00ffff #ffffff`),
}

export const PALETTE_OPTIONS: { value: PaletteName; label: string }[] = [
  { value: 'default', label: '随主题（推荐）' },
  { value: 'tango', label: 'Tango' },
  { value: 'solarized', label: 'Solarized' },
  { value: 'xterm', label: 'xterm' },
]

export function isPaletteName(v: unknown): v is PaletteName {
  return v === 'default' || v === 'tango' || v === 'solarized' || v === 'xterm'
}

export function ansiPalette(name: PaletteName, theme: ThemeName): AnsiPalette {
  return name === 'default' ? OWN[theme] : PUBLISHED[name]
}

// A published palette was made for its own background, not for every theme's: the widget lifts any
// colour below this contrast with the cell's background (white on a light page, say) until it reads.
export const MINIMUM_CONTRAST = 3

// WCAG 2 contrast ratio of two "#rrggbb" colours (1 to 21).
export function contrastRatio(a: string, b: string): number {
  const luminance = (hex: string) => {
    const n = parseInt(hex.slice(1), 16)
    const [r, g, bl] = [(n >> 16) & 255, (n >> 8) & 255, n & 255].map((v) => {
      const s = v / 255
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4
    })
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl
  }
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x)
  return (hi + 0.05) / (lo + 0.05)
}
