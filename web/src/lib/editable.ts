// Which remote files open in the editor: a text extension from the settings (or the default list) and at
// most 2 MiB, which is also what the server reads for the editor.

export const DEFAULT_TEXT_EXTENSIONS =
  'txt,log,conf,ini,env,properties,sh,bash,js,ts,vue,jsx,tsx,html,css,scss,json,md,yaml,yml,xml,toml,py,go,java,c,h,cpp,sql'

export const EDITOR_MAX_BYTES = 2 * 1024 * 1024

// The setting "editor_text_extensions": comma-separated, each trimmed, lower-cased, a leading dot removed;
// an empty setting gives the default list.
export function parseTextExtensions(setting: string | null | undefined): Set<string> {
  const parse = (text: string) =>
    text
      .split(',')
      .map((e) => e.trim().toLowerCase().replace(/^\./, ''))
      .filter((e) => e !== '')
  const own = parse(setting ?? '')
  return new Set(own.length ? own : parse(DEFAULT_TEXT_EXTENSIONS))
}

export function extensionOf(name: string): string {
  const i = name.lastIndexOf('.')
  return i < 0 ? '' : name.slice(i + 1).toLowerCase()
}

export type OpenAction = 'edit' | 'too-large' | 'download'

export function openAction(name: string, size: number, extensions: Set<string>): OpenAction {
  if (!extensions.has(extensionOf(name))) return 'download'
  return size > EDITOR_MAX_BYTES ? 'too-large' : 'edit'
}
