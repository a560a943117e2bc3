// Inlined into index.html and run before the application starts, so the saved theme applies to the very first
// paint. Every failure is ignored: the stylesheet's dark defaults apply.
import { applyAppearance, themeName } from '../lib/theme-vars'

try {
  const read = (key: string): unknown => {
    try {
      const text = localStorage.getItem(key)
      return text === null ? undefined : JSON.parse(text)
    } catch {
      return undefined
    }
  }
  let theme: string | null = null
  try {
    theme = localStorage.getItem('theme')
  } catch {
    theme = null
  }
  applyAppearance(document.documentElement, themeName(theme), read('custom_theme'), read('background_settings'))
} catch {
  // nothing to do: defaults apply
}
