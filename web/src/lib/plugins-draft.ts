// The files of a plugin being edited, as the editor holds them until it saves: which exist on the server,
// which were read and changed, which were added, renamed (a copy under the new path, then removal of the
// old one) or removed. Binary files are never read as text, so saving never sends them back; only a binary
// file renamed in the editor is written, with the bytes it had, under its new path.
import {
  ENTRY_FILE,
  FILE_EXISTS,
  INDEX_UNDELETABLE,
  STARTER_PAGE,
  fileDeletable,
  pluginFilePath,
  type Checked,
} from './plugins'

export type DraftKind = 'unloaded' | 'text' | 'binary'

export interface DraftFile {
  path: string
  // unloaded: on the server and not read yet; text: editable; binary: shown as binary and kept as it is
  kind: DraftKind
  text: string
  // The text the server holds (text files on the server only).
  savedText: string
  onServer: boolean
  // The content of a binary file renamed in the editor, written under its new path on save.
  bytes: Uint8Array | null
}

export interface Draft {
  files: DraftFile[]
  // Paths on the server to remove on save.
  deletions: string[]
}

const byPath = (a: DraftFile, b: DraftFile) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0)

function textFile(path: string, text: string, onServer: boolean): DraftFile {
  return { path, kind: 'text', text, savedText: onServer ? text : '', onServer, bytes: null }
}

// A new plugin: only its entry page, the starter page.
export function newDraft(): Draft {
  return { files: [textFile(ENTRY_FILE, STARTER_PAGE, false)], deletions: [] }
}

// Whether a new plugin's files are still just the starter page.
export function untouchedDraft(d: Draft): boolean {
  return d.deletions.length === 0 && d.files.length === 1 && d.files[0].path === ENTRY_FILE && d.files[0].text === STARTER_PAGE
}

// A saved plugin: the files the server lists, none read yet.
export function serverDraft(paths: readonly string[]): Draft {
  const files = paths.map<DraftFile>((path) => ({ path, kind: 'unloaded', text: '', savedText: '', onServer: true, bytes: null }))
  return { files: files.sort(byPath), deletions: [] }
}

export function findFile(d: Draft, path: string): DraftFile | undefined {
  return d.files.find((f) => f.path === path)
}

// The file as read from the server.
export function fileLoaded(f: DraftFile, answer: { binary: boolean; content?: string }): void {
  if (answer.binary) {
    f.kind = 'binary'
    f.text = ''
  } else {
    f.kind = 'text'
    f.text = answer.content ?? ''
    f.savedText = f.text
  }
}

function place(d: Draft, f: DraftFile): void {
  d.files.push(f)
  d.files.sort(byPath)
  // The path is written again: a removal of its old file must not follow the write.
  d.deletions = d.deletions.filter((p) => p !== f.path)
}

// Adds an empty text file; answers the cleaned path.
export function addFile(d: Draft, input: string): Checked<string> {
  const p = pluginFilePath(input)
  if (!p.ok) return p
  if (findFile(d, p.value)) return { ok: false, error: FILE_EXISTS }
  place(d, textFile(p.value, '', false))
  return p
}

// Removes a file ("" when done, else the refusal).
export function removeFile(d: Draft, path: string): string {
  if (!fileDeletable(path)) return INDEX_UNDELETABLE
  const f = findFile(d, path)
  if (!f) return ''
  d.files = d.files.filter((x) => x !== f)
  if (f.onServer && !d.deletions.includes(path)) d.deletions.push(path)
  return ''
}

export const NOT_READ = '文件尚未读取'

// Moves a file to a new path: a copy there, and the removal of the old one. The file must have been read;
// a binary file already on the server needs its bytes. Answers the cleaned new path.
export function renameFile(d: Draft, from: string, input: string, bytes: Uint8Array | null = null): Checked<string> {
  if (!fileDeletable(from)) return { ok: false, error: INDEX_UNDELETABLE }
  const p = pluginFilePath(input)
  if (!p.ok) return p
  const f = findFile(d, from)
  if (!f) return { ok: false, error: NOT_READ }
  if (p.value === from) return p
  if (findFile(d, p.value)) return { ok: false, error: FILE_EXISTS }
  let copy: DraftFile
  if (f.kind === 'text') {
    copy = textFile(p.value, f.text, false)
  } else if (f.kind === 'binary' && (f.bytes || bytes)) {
    copy = { path: p.value, kind: 'binary', text: '', savedText: '', onServer: false, bytes: f.bytes ?? bytes }
  } else {
    return { ok: false, error: NOT_READ }
  }
  removeFile(d, from)
  place(d, copy)
  return p
}

export function fileDirty(f: DraftFile): boolean {
  return !f.onServer || (f.kind === 'text' && f.text !== f.savedText)
}

export function draftDirty(d: Draft): boolean {
  return d.deletions.length > 0 || d.files.some(fileDirty)
}

// The entry page's text when it is to be sent with the plugin's fields, else undefined (kept as it is).
export function entryCode(d: Draft): string | undefined {
  const f = findFile(d, ENTRY_FILE)
  return f && f.kind === 'text' && fileDirty(f) ? f.text : undefined
}

// The files other than the entry page to write on save, with what to write.
export function pendingWrites(d: Draft): { file: DraftFile; data: string | Uint8Array }[] {
  const out: { file: DraftFile; data: string | Uint8Array }[] = []
  for (const f of d.files) {
    if (f.path === ENTRY_FILE || !fileDirty(f)) continue
    if (f.kind === 'text') out.push({ file: f, data: f.text })
    else if (f.kind === 'binary' && f.bytes) out.push({ file: f, data: f.bytes })
  }
  return out
}

// After a file was written: it is now what the server holds.
export function markWritten(f: DraftFile): void {
  f.onServer = true
  f.savedText = f.kind === 'text' ? f.text : ''
  f.bytes = null
}
