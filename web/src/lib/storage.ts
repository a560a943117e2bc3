// Browser storage that may be unavailable (private modes, sandboxed frames): failures fall back to defaults.

function area(kind: 'local' | 'session'): Storage | null {
  try {
    return kind === 'local' ? globalThis.localStorage ?? null : globalThis.sessionStorage ?? null
  } catch {
    return null
  }
}

export function readStorage(kind: 'local' | 'session', key: string): string | null {
  try {
    return area(kind)?.getItem(key) ?? null
  } catch {
    return null
  }
}

export function writeStorage(kind: 'local' | 'session', key: string, value: string | null): void {
  try {
    const s = area(kind)
    if (!s) return
    if (value === null) s.removeItem(key)
    else s.setItem(key, value)
  } catch {
    // quota or privacy mode: the in-memory state still holds
  }
}

export function readJSON(kind: 'local' | 'session', key: string): unknown {
  const text = readStorage(kind, key)
  if (text === null) return undefined
  try {
    return JSON.parse(text)
  } catch {
    return undefined
  }
}
