// The plugin pages' own rules: file paths inside a plugin folder, the checks the server makes on a plugin's
// fields (mirrored here so the editor can say so before sending), the order after a drag, and the address
// of the plugin frame.

export const PATH_INVALID = '文件路径不合法'
export const INDEX_UNDELETABLE = 'index.html 不能删除'
export const NAME_INVALID = '插件名称不能为空且最长 64 字符'
export const DESCRIPTION_TOO_LONG = '插件介绍最长 500 字符'
export const CODE_TOO_LARGE = '插件代码超过 2MB 上限'
export const FILE_TOO_LARGE = '文件超过 2MB 上限'
export const SORT_ORDER_INVALID = '排序必须是整数'
export const FILE_EXISTS = '文件已存在'

export const MAX_FILE_BYTES = 2 * 1024 * 1024
export const MAX_NAME_CHARS = 64
export const MAX_DESCRIPTION_CHARS = 500

export const ENTRY_FILE = 'index.html'
export const META_FILE = 'plugin.json'

// The page a new plugin starts with: an empty mount point and the bridge that reaches the servers.
export const STARTER_PAGE = `<!doctype html>
<html lang="zh-CN">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <style>body { margin: 0; padding: 16px; font-family: system-ui, sans-serif; }</style>
</head>
<body>
  <div id="app"></div>
  <script src="/api/plugins/bridge.js"></script>
  <script>
    // 在这里编写插件 UI 与逻辑
  </script>
</body>
</html>
`

export type Checked<T> = { ok: true; value: T } | { ok: false; error: string }

// Characters as the server counts them: Unicode code points.
export function charCount(text: string): number {
  let n = 0
  for (const _ of text) n++
  return n
}

export function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length
}

// A slash path cleaned lexically: empty and "." segments dropped, each ".." removing the segment before it
// (kept at the front of a relative path, dropped at the root of an absolute one); "." when nothing is left.
export function cleanPath(path: string): string {
  const rooted = path.startsWith('/')
  const out: string[] = []
  for (const seg of path.split('/')) {
    if (seg === '' || seg === '.') continue
    if (seg === '..') {
      if (out.length > 0 && out[out.length - 1] !== '..') out.pop()
      else if (!rooted) out.push('..')
      continue
    }
    out.push(seg)
  }
  const joined = out.join('/')
  if (rooted) return '/' + joined
  return joined === '' ? '.' : joined
}

// The path of a file inside a plugin folder, as the server will store it: trimmed, backslashes taken as
// slashes, cleaned; refused when it is empty, absolute, leaves the folder, is the folder itself, or names
// the metadata file, which only the plugin's fields write.
export function pluginFilePath(input: string): Checked<string> {
  const trimmed = input.trim()
  if (trimmed === '') return { ok: false, error: PATH_INVALID }
  const cleaned = cleanPath(trimmed.replace(/\\/g, '/'))
  if (
    cleaned === '.' ||
    cleaned.startsWith('/') ||
    cleaned === '..' ||
    cleaned.startsWith('../') ||
    cleaned === META_FILE
  ) {
    return { ok: false, error: PATH_INVALID }
  }
  return { ok: true, value: cleaned }
}

// Whether a file may be removed (also by renaming it): every file but the entry page at the top.
export function fileDeletable(path: string): boolean {
  return path !== ENTRY_FILE
}

// The checks of the plugin's own fields, in the server's order; "" when they pass.
export function pluginFieldsError(name: string, description: string, sortOrder: number | null): string {
  const n = charCount(name.trim())
  if (n === 0 || n > MAX_NAME_CHARS) return NAME_INVALID
  if (charCount(description) > MAX_DESCRIPTION_CHARS) return DESCRIPTION_TOO_LONG
  if (sortOrder === null || !Number.isSafeInteger(sortOrder)) return SORT_ORDER_INVALID
  return ''
}

// The size check of one text file about to be written ("" when it fits); the entry page has its own text.
export function fileSizeError(path: string, text: string): string {
  if (utf8Length(text) <= MAX_FILE_BYTES) return ''
  return path === ENTRY_FILE ? CODE_TOO_LARGE : FILE_TOO_LARGE
}

export interface Ordered {
  id: string
  sort_order: number
}

// The list after moving the item at `from` to position `to`, each item's sort order becoming its position;
// `changed` holds the items whose sort order differs from before (the ones to save), already updated.
export function reorderPlugins<T extends Ordered>(list: readonly T[], from: number, to: number): { list: T[]; changed: T[] } {
  const next = list.slice()
  if (from === to || from < 0 || to < 0 || from >= next.length || to >= next.length) return { list: next, changed: [] }
  const [moved] = next.splice(from, 1)
  next.splice(to, 0, moved)
  const changed: T[] = []
  const out = next.map((item, i) => {
    if (item.sort_order === i) return item
    const updated = { ...item, sort_order: i }
    changed.push(updated)
    return updated
  })
  return { list: out, changed }
}

export interface FrameTarget {
  serverId: number | null
  sessionId: string | null
  // Whether the frame works on the quick connection (a guest's).
  guest: boolean
}

// The address the plugin frame loads: its entry page under the frame token the server gave (`entry`), with
// what the bridge reads from it. A guest frame is marked, not given the guest token: the token stays with
// the workspace's relay, which adds it to the frame's calls.
export function pluginFrameSrc(entry: string, target: FrameTarget): string {
  const q = new URLSearchParams()
  if (target.serverId !== null) q.set('server_id', String(target.serverId))
  if (target.sessionId) q.set('session_id', target.sessionId)
  if (target.guest) q.set('guest', '1')
  const query = q.toString()
  return entry + (query ? '?' + query : '')
}

// Top-level names the server reads as its own endpoints rather than as the plugin's files.
const ENDPOINT_NAMES = new Set(['render', 'files', 'file'])

// Whether a file's bytes can be fetched as they are (at its address below).
export function rawReadable(path: string): boolean {
  return !ENDPOINT_NAMES.has(path)
}

// The address of a plugin file as the frame's page reaches it, each segment escaped.
export function pluginFileURL(pluginId: string, path: string): string {
  return `/api/plugins/${encodeURIComponent(pluginId)}/` + path.split('/').map(encodeURIComponent).join('/')
}
