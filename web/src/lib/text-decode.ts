// Decoding a remote file for the editor. The server hands over the bytes unchanged; the page picks the
// character set, and saving sends the text back with that character set and whether the file had a BOM.

export type TextEncoding = 'utf-8' | 'utf-16le' | 'utf-16be' | 'gb18030' | 'big5' | 'shift_jis' | 'windows-1252'

export const TEXT_ENCODINGS: { value: TextEncoding; label: string }[] = [
  { value: 'utf-8', label: 'UTF-8' },
  { value: 'gb18030', label: 'GB18030 / GBK' },
  { value: 'big5', label: 'Big5' },
  { value: 'shift_jis', label: 'Shift_JIS' },
  { value: 'utf-16le', label: 'UTF-16LE' },
  { value: 'utf-16be', label: 'UTF-16BE' },
  { value: 'windows-1252', label: 'Windows-1252' },
]

export const UNDECODABLE = '二进制文件或无法识别的编码，请使用下载'

export interface DecodedText {
  text: string
  encoding: TextEncoding
  bom: boolean
}

const BOMS: [TextEncoding, number[]][] = [
  ['utf-8', [0xef, 0xbb, 0xbf]],
  ['utf-16le', [0xff, 0xfe]],
  ['utf-16be', [0xfe, 0xff]],
]

const FALLBACK_ORDER: TextEncoding[] = ['utf-8', 'gb18030', 'big5', 'shift_jis', 'windows-1252']

// Bytes that Windows-1252 leaves undefined. The browser's decoder maps them to control characters, but
// the server cannot encode those back, so a file holding them is not Windows-1252 text.
const CP1252_UNDEFINED = new Set([0x81, 0x8d, 0x8f, 0x90, 0x9d])

function startsWith(bytes: Uint8Array, prefix: number[]): boolean {
  return prefix.length <= bytes.length && prefix.every((b, i) => bytes[i] === b)
}

function tryDecode(bytes: Uint8Array, encoding: TextEncoding): string | null {
  if (encoding === 'windows-1252' && bytes.some((b) => CP1252_UNDEFINED.has(b))) return null
  try {
    // ignoreBOM keeps a BOM in the text; callers strip the BOM bytes themselves.
    return new TextDecoder(encoding, { fatal: true, ignoreBOM: true }).decode(bytes)
  } catch {
    return null
  }
}

function bomOf(bytes: Uint8Array): [TextEncoding, number] | null {
  for (const [enc, prefix] of BOMS) if (startsWith(bytes, prefix)) return [enc, prefix.length]
  return null
}

// The encoding the file appears to be in, by the order: a BOM decides; otherwise a zero byte in the first
// 4096 bytes means UTF-16LE when the bytes decode as that without a zero character; otherwise the first of
// UTF-8, GB18030, Big5, Shift_JIS and Windows-1252 that decodes without error. Throws UNDECODABLE.
export function decodeFileBytes(bytes: Uint8Array): DecodedText {
  const bom = bomOf(bytes)
  if (bom) {
    const text = tryDecode(bytes.subarray(bom[1]), bom[0])
    if (text === null) throw new Error(UNDECODABLE)
    return { text, encoding: bom[0], bom: true }
  }
  if (bytes.subarray(0, 4096).includes(0)) {
    const text = tryDecode(bytes, 'utf-16le')
    if (text !== null && !text.includes('\0')) return { text, encoding: 'utf-16le', bom: false }
  }
  for (const enc of FALLBACK_ORDER) {
    const text = tryDecode(bytes, enc)
    if (text !== null) return { text, encoding: enc, bom: false }
  }
  throw new Error(UNDECODABLE)
}

// The file read again in an encoding the user chose; its own BOM, when the bytes begin with it, is kept
// apart. Throws when the bytes are not valid in that encoding.
export function decodeAs(bytes: Uint8Array, encoding: TextEncoding): DecodedText {
  const own = BOMS.find(([enc]) => enc === encoding)?.[1]
  const bom = !!own && startsWith(bytes, own)
  const text = tryDecode(bom ? bytes.subarray(own!.length) : bytes, encoding)
  if (text === null) throw new Error(`无法按 ${labelOf(encoding)} 解码此文件`)
  return { text, encoding, bom }
}

export function labelOf(encoding: TextEncoding): string {
  return TEXT_ENCODINGS.find((e) => e.value === encoding)?.label ?? encoding
}

// The "encoding" and "bom" members of the save request for a decoded file.
export function saveEncoding(decoded: Pick<DecodedText, 'encoding' | 'bom'>): { encoding: string; bom: boolean } {
  return { encoding: decoded.encoding, bom: decoded.bom }
}
