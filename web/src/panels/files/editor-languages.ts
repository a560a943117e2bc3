// Syntax highlighting for the editor, chosen by the file's extension; each language loads on first use.
import type { Extension } from '@codemirror/state'
import { StreamLanguage, type StreamParser } from '@codemirror/language'
import { extensionOf } from '../../lib/editable'

const legacy = async (pick: (m: typeof import('@codemirror/legacy-modes/mode/clike')) => StreamParser<unknown>) =>
  StreamLanguage.define(pick(await import('@codemirror/legacy-modes/mode/clike')))

const LOADERS: Record<string, () => Promise<Extension>> = {
  js: async () => (await import('@codemirror/lang-javascript')).javascript(),
  jsx: async () => (await import('@codemirror/lang-javascript')).javascript({ jsx: true }),
  ts: async () => (await import('@codemirror/lang-javascript')).javascript({ typescript: true }),
  tsx: async () => (await import('@codemirror/lang-javascript')).javascript({ typescript: true, jsx: true }),
  vue: async () => (await import('@codemirror/lang-html')).html(),
  html: async () => (await import('@codemirror/lang-html')).html(),
  css: async () => (await import('@codemirror/lang-css')).css(),
  scss: async () => (await import('@codemirror/lang-css')).css(),
  json: async () => (await import('@codemirror/lang-json')).json(),
  md: async () => (await import('@codemirror/lang-markdown')).markdown(),
  py: async () => (await import('@codemirror/lang-python')).python(),
  yaml: async () => (await import('@codemirror/lang-yaml')).yaml(),
  yml: async () => (await import('@codemirror/lang-yaml')).yaml(),
  xml: async () => (await import('@codemirror/lang-xml')).xml(),
  sql: async () => (await import('@codemirror/lang-sql')).sql(),
  sh: async () => StreamLanguage.define((await import('@codemirror/legacy-modes/mode/shell')).shell),
  bash: async () => StreamLanguage.define((await import('@codemirror/legacy-modes/mode/shell')).shell),
  env: async () => StreamLanguage.define((await import('@codemirror/legacy-modes/mode/shell')).shell),
  toml: async () => StreamLanguage.define((await import('@codemirror/legacy-modes/mode/toml')).toml),
  ini: async () => StreamLanguage.define((await import('@codemirror/legacy-modes/mode/properties')).properties),
  conf: async () => StreamLanguage.define((await import('@codemirror/legacy-modes/mode/properties')).properties),
  properties: async () =>
    StreamLanguage.define((await import('@codemirror/legacy-modes/mode/properties')).properties),
  go: async () => StreamLanguage.define((await import('@codemirror/legacy-modes/mode/go')).go),
  c: () => legacy((m) => m.c),
  h: () => legacy((m) => m.c),
  cpp: () => legacy((m) => m.cpp),
  java: () => legacy((m) => m.java),
}

// The language of a file, or nothing (plain text) for other names and when loading fails.
export async function languageFor(name: string): Promise<Extension> {
  const load = LOADERS[extensionOf(name)]
  if (!load) return []
  try {
    return await load()
  } catch {
    return []
  }
}
