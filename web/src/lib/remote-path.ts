// Remote paths as the file panel handles them: always absolute, "/"-separated, without a trailing slash
// (except the root itself).

// A path typed by the user: trimmed, "/" put in front when missing, trailing slashes removed.
export function normalizeTypedPath(text: string): string {
  let p = text.trim()
  if (!p.startsWith('/')) p = '/' + p
  p = p.replace(/\/+$/, '')
  return p === '' ? '/' : p
}

export function joinPath(dir: string, name: string): string {
  return dir === '/' ? '/' + name : dir.replace(/\/+$/, '') + '/' + name
}

export function parentPath(path: string): string {
  const p = path.replace(/\/+$/, '')
  const i = p.lastIndexOf('/')
  return i <= 0 ? '/' : p.slice(0, i)
}

export function baseName(path: string): string {
  const p = path.replace(/\/+$/, '')
  return p.slice(p.lastIndexOf('/') + 1)
}

export interface Crumb {
  name: string
  path: string
}

// The clickable pieces of the path bar: the root, then one per directory on the way down.
export function pathCrumbs(path: string): Crumb[] {
  const crumbs: Crumb[] = [{ name: '/', path: '/' }]
  let at = ''
  for (const part of path.split('/')) {
    if (part === '') continue
    at += '/' + part
    crumbs.push({ name: part, path: at })
  }
  return crumbs
}

// A name typed for a new entry or a rename: one path element, nothing that would land elsewhere.
export function entryNameError(name: string): string {
  if (name === '') return '请输入名称'
  if (name === '.' || name === '..' || name.includes('/') || name.includes('\0')) return '名称不能包含 / 或为 . 和 ..'
  return ''
}
