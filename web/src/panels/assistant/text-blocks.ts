// An answer's text split into prose and fenced code blocks (```lang ... ```), so commands can be shown,
// copied and sent to the terminal on their own. An unclosed fence (text still streaming) runs to the end.

export interface TextBlock {
  kind: 'text' | 'code'
  text: string
  lang: string
}

export function splitBlocks(source: string): TextBlock[] {
  const out: TextBlock[] = []
  const lines = source.split('\n')
  let prose: string[] = []
  let code: string[] | null = null
  let lang = ''
  const flushProse = () => {
    const text = prose.join('\n')
    if (text.trim() !== '') out.push({ kind: 'text', text: text.replace(/^\n+|\n+$/g, ''), lang: '' })
    prose = []
  }
  for (const line of lines) {
    const fence = /^\s*```\s*([\w+-]*)\s*$/.exec(line)
    if (code === null) {
      if (fence) {
        flushProse()
        code = []
        lang = fence[1] ?? ''
      } else {
        prose.push(line)
      }
    } else if (fence && fence[1] === '') {
      out.push({ kind: 'code', text: code.join('\n'), lang })
      code = null
    } else {
      code.push(line)
    }
  }
  if (code !== null) out.push({ kind: 'code', text: code.join('\n'), lang })
  else flushProse()
  return out
}

const SHELL_LANGS = new Set(['', 'sh', 'bash', 'shell', 'zsh', 'console'])

/** True for a block that reads as shell commands, which the panel offers to send to the terminal. */
export function isShellBlock(b: TextBlock): boolean {
  return b.kind === 'code' && SHELL_LANGS.has(b.lang.toLowerCase()) && b.text.trim() !== ''
}
