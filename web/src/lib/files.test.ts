import { describe, expect, it } from 'vitest'
import { entryNameError, normalizeTypedPath, parentPath, pathCrumbs } from './remote-path'
import { DEFAULT_TEXT_EXTENSIONS, openAction, parseTextExtensions } from './editable'
import { decodeAs, decodeFileBytes, saveEncoding, UNDECODABLE } from './text-decode'
import { bitsToMode, modeString, modeToBits, octalText, parseOctalMode, plainlyReadOnly } from './file-mode'
import { planPaste, resolvePaste } from './paste-plan'
import { base64InSlices } from './base64-slices'
import { lingerMs, planPieces, UploadQueue, type TransferItem, type UploadTransport } from './upload-queue'

describe('remote paths', () => {
  it.each([
    ['  /var/log/  ', '/var/log'],
    ['etc', '/etc'],
    ['/', '/'],
    ['', '/'],
    ['///', '/'],
    ['home/user//', '/home/user'],
  ])('typed %j goes to %j', (typed, want) => {
    expect(normalizeTypedPath(typed)).toBe(want)
  })

  it('builds the path bar and goes up', () => {
    expect(pathCrumbs('/var/log').map((c) => c.path)).toEqual(['/', '/var', '/var/log'])
    expect(pathCrumbs('/')).toEqual([{ name: '/', path: '/' }])
    expect(parentPath('/var/log')).toBe('/var')
    expect(parentPath('/var')).toBe('/')
    expect(parentPath('/')).toBe('/')
  })

  it('refuses names that are not one path element', () => {
    for (const bad of ['', '.', '..', 'a/b', 'x\0']) expect(entryNameError(bad)).not.toBe('')
    expect(entryNameError('.env')).toBe('')
  })
})

describe('which files open in the editor', () => {
  const defaults = parseTextExtensions('')

  it('uses the default list for an empty setting, and normalises a given one', () => {
    expect([...defaults].join(',')).toBe(DEFAULT_TEXT_EXTENSIONS)
    expect([...parseTextExtensions(' .CFG, Txt ,,nginx ')]).toEqual(['cfg', 'txt', 'nginx'])
    expect(parseTextExtensions(' , ')).toEqual(defaults)
  })

  it.each([
    ['notes.TXT', 10, 'edit'],
    ['archive.tar', 10, 'download'],
    ['big.log', 3 * 1024 * 1024, 'too-large'],
    ['exact.log', 2 * 1024 * 1024, 'edit'],
    ['.env', 5, 'edit'],
    ['Makefile', 5, 'download'],
  ] as const)('%s of %d bytes: %s', (name, size, want) => {
    expect(openAction(name, size, defaults)).toBe(want)
  })

  it('follows the setting instead of the defaults', () => {
    expect(openAction('site.nginx', 10, parseTextExtensions('nginx'))).toBe('edit')
    expect(openAction('a.txt', 10, parseTextExtensions('nginx'))).toBe('download')
  })
})

const bytes = (...parts: (number[] | Uint8Array)[]) => new Uint8Array(parts.flatMap((p) => [...p]))
const utf16le = (s: string) => new Uint8Array(new Uint16Array([...s].map((c) => c.charCodeAt(0))).buffer)

describe('decoding a file for the editor', () => {
  const gbk = [0xc4, 0xe3, 0xba, 0xc3] // 你好
  const big5 = [0xa7, 0x41, 0xa6, 0x6e] // 你好 in Big5, also a valid GB18030 sequence
  const sjis = [0x82, 0xa0, 0x82, 0xa2] // あい

  it.each([
    ['a UTF-8 BOM', bytes([0xef, 0xbb, 0xbf], new TextEncoder().encode('héllo')), 'héllo', 'utf-8', true],
    ['a UTF-16LE BOM', bytes([0xff, 0xfe], utf16le('hi')), 'hi', 'utf-16le', true],
    ['a UTF-16BE BOM', bytes([0xfe, 0xff, 0, 0x68, 0, 0x69]), 'hi', 'utf-16be', true],
    ['UTF-16LE without BOM (zero bytes)', utf16le('abc 中'), 'abc 中', 'utf-16le', false],
    ['plain UTF-8', new TextEncoder().encode('日本 ok\n'), '日本 ok\n', 'utf-8', false],
    ['GBK bytes', bytes(gbk), '你好', 'gb18030', false],
    ['empty', bytes(), '', 'utf-8', false],
    ['Latin-1 é that is no CJK sequence', bytes([0x63, 0x61, 0x66, 0xe9]), 'café', 'windows-1252', false],
  ])('%s', (_, input, text, encoding, bom) => {
    expect(decodeFileBytes(input)).toEqual({ text, encoding, bom })
  })

  it('keeps the order: GB18030 wins over Big5 and Shift_JIS when both decode', () => {
    expect(decodeFileBytes(bytes(big5)).encoding).toBe('gb18030')
    // 0x82 0xa0 is valid Shift_JIS and valid GB18030 as well; the order decides.
    expect(decodeFileBytes(bytes(sjis)).encoding).toBe('gb18030')
    // a lone 0xb1 at the end is a half-width katakana in Shift_JIS but an unfinished pair in GB18030 and Big5
    expect(decodeFileBytes(bytes([0x41, 0xb1]))).toMatchObject({ encoding: 'shift_jis', text: 'Aｱ' })
    // 0x81 0x7f fails GB18030 and Big5; Shift_JIS rejects it too, Windows-1252 has no 0x81: refused.
    expect(() => decodeFileBytes(bytes([0x41, 0x81, 0x7f]))).toThrow(UNDECODABLE)
  })

  it('takes a zero byte as UTF-16LE only when that decodes without a zero character', () => {
    // "a\0\0\0": UTF-16LE would give "a" and a NUL, so the UTF-8 reading with its NULs is taken instead.
    expect(decodeFileBytes(bytes([0x61, 0, 0, 0]))).toMatchObject({ encoding: 'utf-8', text: 'a\0\0\0' })
    // odd length cannot be UTF-16
    expect(decodeFileBytes(bytes([0x61, 0, 0x62]))).toMatchObject({ encoding: 'utf-8' })
    // a zero byte past the first 4096 bytes does not count
    const late = new Uint8Array(5000).fill(0x41)
    late[4500] = 0
    late[4501] = 0x41
    expect(decodeFileBytes(late).encoding).toBe('utf-8')
  })

  it('refuses binary data and a BOM followed by invalid bytes', () => {
    const png = bytes([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x81, 0x9d, 0xff])
    expect(() => decodeFileBytes(png)).toThrow(UNDECODABLE)
    expect(() => decodeFileBytes(bytes([0xef, 0xbb, 0xbf, 0xff]))).toThrow(UNDECODABLE)
  })

  it('re-decodes in a chosen encoding, keeping that encoding\'s BOM apart', () => {
    expect(decodeAs(bytes(gbk), 'gb18030').text).toBe('你好')
    expect(decodeAs(bytes([0xef, 0xbb, 0xbf, 0x41]), 'utf-8')).toEqual({ text: 'A', encoding: 'utf-8', bom: true })
    expect(decodeAs(bytes([0xef, 0xbb, 0xbf, 0x41]), 'windows-1252')).toMatchObject({ text: 'ï»¿A', bom: false })
    expect(() => decodeAs(bytes(gbk), 'utf-8')).toThrow(/UTF-8/)
  })

  it('saves in the encoding it was read in, with the BOM it had', () => {
    // every value is one of the names the server accepts for saving
    const accepted = ['utf-8', 'gb18030', 'big5', 'shift_jis', 'utf-16le', 'utf-16be', 'windows-1252']
    const cases: [Uint8Array, { encoding: string; bom: boolean }][] = [
      [bytes([0xef, 0xbb, 0xbf, 0x41]), { encoding: 'utf-8', bom: true }],
      [new TextEncoder().encode('x'), { encoding: 'utf-8', bom: false }],
      [bytes([0xff, 0xfe], utf16le('x')), { encoding: 'utf-16le', bom: true }],
      [utf16le('xy'), { encoding: 'utf-16le', bom: false }],
      [bytes(gbk), { encoding: 'gb18030', bom: false }],
    ]
    for (const [input, want] of cases) {
      const got = saveEncoding(decodeFileBytes(input))
      expect(got).toEqual(want)
      expect(accepted).toContain(got.encoding)
    }
  })
})

describe('permissions', () => {
  it('turns a mode into the nine boxes and back', () => {
    expect(modeToBits(0o754)).toEqual([
      [true, true, true],
      [true, false, true],
      [true, false, false],
    ])
    for (const m of [0, 0o644, 0o755, 0o777, 0o401]) expect(bitsToMode(modeToBits(m))).toBe(m)
    // set-id and sticky bits given in the octal text survive a change of the boxes
    expect(bitsToMode(modeToBits(0o700), 0o4755)).toBe(0o4700)
    expect(modeString(0o750)).toBe('rwxr-x---')
    expect(octalText(0o5)).toBe('005')
    expect(octalText(0o4755)).toBe('4755')
  })

  it.each([
    ['755', 0o755],
    [' 0644 ', 0o644],
    ['4755', 0o4755],
    ['75', null],
    ['75555', null],
    ['789', null],
    ['rwx', null],
  ])('octal %j gives %s', (text, want) => {
    expect(parseOctalMode(text)).toBe(want)
  })
})

describe('pasting', () => {
  const clip = { mode: 'copy' as const, dir: '/a', names: ['x', 'y', 'z'] }

  it('lists the names that already exist in the target and applies the choice to all of them', () => {
    const plan = planPaste(clip, '/b/', ['y', 'z', 'other'])
    if (plan.kind !== 'ops') throw new Error('expected calls')
    expect(plan.conflicts).toEqual(['y', 'z'])
    expect(plan.ops.map((o) => [o.src, o.dst])).toEqual([
      ['/a/x', '/b/x'],
      ['/a/y', '/b/y'],
      ['/a/z', '/b/z'],
    ])
    expect(resolvePaste(plan.ops, plan.conflicts, 'skip').map((o) => o.name)).toEqual(['x'])
    expect(resolvePaste(plan.ops, plan.conflicts, 'overwrite').map((o) => o.overwrite)).toEqual([false, true, true])
  })

  it('cancels a cut pasted into its own directory, but not a copy', () => {
    expect(planPaste({ ...clip, mode: 'cut' }, '/a/', ['x'])).toEqual({ kind: 'cancel-cut' })
    expect(planPaste({ ...clip, mode: 'cut', dir: '/' }, '/', [])).toEqual({ kind: 'cancel-cut' })
    expect(planPaste(clip, '/a', ['x']).kind).toBe('ops')
    const root = planPaste({ mode: 'cut', dir: '/', names: ['etc'] }, '/tmp', [])
    expect(root.kind === 'ops' && root.ops[0]).toMatchObject({ src: '/etc', dst: '/tmp/etc' })
  })
})

describe('Base64 for the desktop save', () => {
  it('gives the same text as one encoding, whatever the slice length', async () => {
    const data = new Uint8Array(1000)
    for (let i = 0; i < data.length; i++) data[i] = (i * 7919) & 255
    const want = Buffer.from(data).toString('base64')
    for (const slice of [1, 2, 3, 4, 5, 64, 999, 1000, 4096]) {
      expect(await base64InSlices(data, slice)).toBe(want)
    }
    expect(await base64InSlices(new Uint8Array(0))).toBe('')
  })

  // Real work on 8 MiB: the deadline leaves room for a machine busy with other builds.
  it('uses 8 MiB slices by default, pausing between them', async () => {
    const data = new Uint8Array(8 * 1024 * 1024 + 10)
    for (let i = 0; i < data.length; i++) data[i] = i & 255
    let pauses = 0
    const got = await base64InSlices(data, undefined, async () => void pauses++)
    expect(pauses).toBe(1)
    expect(got).toBe(Buffer.from(data).toString('base64'))
  }, 60000)
})

// A transport that records each call and lets the test settle the pieces.
class FakeTransport implements UploadTransport {
  calls: string[] = []
  inFlight = 0
  maxInFlight = 0
  pending: { offset: number; resolve: () => void; reject: (e: unknown) => void; progress: (n: number) => void }[] = []
  nextId = 1
  failCommit: Error | null = null

  async start(path: string, size: number) {
    this.calls.push(`start ${path} ${size}`)
    return `u${this.nextId++}`
  }
  chunk(id: string, offset: number, data: Blob, onProgress: (n: number) => void, signal: AbortSignal) {
    this.calls.push(`chunk ${id} ${offset} ${data.size}`)
    this.inFlight++
    this.maxInFlight = Math.max(this.maxInFlight, this.inFlight)
    return new Promise<void>((resolve, reject) => {
      let settled = false
      const done = () => {
        if (!settled) this.inFlight--
        settled = true
      }
      const entry = {
        offset,
        progress: onProgress,
        resolve: () => (done(), resolve()),
        reject: (e: unknown) => (done(), reject(e)),
      }
      signal.addEventListener('abort', () => entry.reject(new DOMException('aborted', 'AbortError')))
      this.pending.push(entry)
    })
  }
  async commit(id: string) {
    this.calls.push(`commit ${id}`)
    if (this.failCommit) throw this.failCommit
  }
  async cancel(id: string) {
    this.calls.push(`cancel ${id}`)
  }
  // settles the oldest pending piece
  async finishNext() {
    this.pending.shift()!.resolve()
    await flush()
  }
}

const flush = () => new Promise((r) => setTimeout(r, 0))

function item(name: string, size: number, id = 1): TransferItem {
  return { id, kind: 'upload', name, path: '/up/' + name, size, loaded: 0, state: 'queued', error: '' }
}

const source = (size: number) => new Blob([new Uint8Array(size)])

describe('uploads', () => {
  it('plans 1 MiB pieces', () => {
    expect(planPieces(2.5 * 1048576)).toEqual([
      { offset: 0, length: 1048576 },
      { offset: 1048576, length: 1048576 },
      { offset: 2097152, length: 524288 },
    ])
    expect(planPieces(0)).toEqual([])
    expect(planPieces(1048576)).toHaveLength(1)
  })

  it('sends a 2.5 MiB file as three pieces, sums their progress and commits', async () => {
    const t = new FakeTransport()
    const settled: string[] = []
    const q = new UploadQueue(t, (i) => settled.push(`${i.name}:${i.state}`))
    const it1 = item('a.bin', 2.5 * 1048576)
    q.add(it1, source(it1.size))
    await flush()
    expect(t.calls).toEqual(['start /up/a.bin 2621440', 'chunk u1 0 1048576', 'chunk u1 1048576 1048576', 'chunk u1 2097152 524288'])
    t.pending[0].progress(1000)
    t.pending[2].progress(24)
    expect(it1.loaded).toBe(1024)
    expect(it1.state).toBe('running')
    await t.finishNext()
    expect(it1.loaded).toBe(1048576 + 24)
    await t.finishNext()
    await t.finishNext()
    expect(t.calls.at(-1)).toBe('commit u1')
    expect(it1).toMatchObject({ state: 'done', loaded: 2621440, error: '' })
    expect(settled).toEqual(['a.bin:done'])
  })

  it('keeps at most 4 pieces of a file and 2 files in flight', async () => {
    const t = new FakeTransport()
    const q = new UploadQueue(t)
    const items = [item('a', 6 * 1048576, 1), item('b', 1, 2), item('c', 1, 3)]
    for (const i of items) q.add(i, source(i.size))
    await flush()
    expect(t.maxInFlight).toBe(5) // four pieces of a, one of b
    expect(t.calls.filter((c) => c.startsWith('start'))).toHaveLength(2)
    expect(items[2].state).toBe('queued')
    while (t.pending.length) await t.finishNext()
    expect(t.maxInFlight).toBe(5)
    expect(items.map((i) => i.state)).toEqual(['done', 'done', 'done'])
    expect(t.calls.filter((c) => c.startsWith('chunk u1'))).toHaveLength(6)
  })

  it('commits an empty file without pieces', async () => {
    const t = new FakeTransport()
    const q = new UploadQueue(t)
    const e = item('empty', 0)
    q.add(e, source(0))
    await flush()
    expect(t.calls).toEqual(['start /up/empty 0', 'commit u1'])
    expect(e.state).toBe('done')
  })

  it('fails the file with the server text of a failing piece, else "上传失败", and stops the other pieces', async () => {
    for (const [err, text] of [
      [new Error('写入分片失败: disk full'), '写入分片失败: disk full'],
      [new Error(''), '上传失败'],
    ] as const) {
      const t = new FakeTransport()
      const q = new UploadQueue(t)
      const f = item('f', 3 * 1048576)
      q.add(f, source(f.size))
      await flush()
      t.pending[1].reject(err)
      await flush()
      expect(f).toMatchObject({ state: 'failed', error: text })
      expect(t.inFlight).toBe(0)
      expect(t.calls).not.toContain('commit u1')
      expect(t.calls.at(-1)).toBe('cancel u1')
    }
  })

  it('shows a failed commit with its text', async () => {
    const t = new FakeTransport()
    t.failCommit = new Error('提交上传失败: 远端文件大小不符')
    const q = new UploadQueue(t)
    const f = item('f', 10)
    q.add(f, source(10))
    await flush()
    await t.finishNext()
    expect(f).toMatchObject({ state: 'failed', error: '提交上传失败: 远端文件大小不符' })
  })

  it('cancels: aborts the pieces in flight and tells the server; a waiting file never starts', async () => {
    const t = new FakeTransport()
    const q = new UploadQueue(t, () => {}, 1)
    const a = item('a', 2 * 1048576, 1)
    const b = item('b', 5, 2)
    q.add(a, source(a.size))
    q.add(b, source(b.size))
    await flush()
    q.cancel(b)
    expect(b).toMatchObject({ state: 'cancelled', error: '已取消' })
    q.cancel(a)
    await flush()
    expect(a).toMatchObject({ state: 'cancelled', error: '已取消' })
    expect(t.inFlight).toBe(0)
    expect(t.calls).toEqual(['start /up/a 2097152', 'chunk u1 0 1048576', 'chunk u1 1048576 1048576', 'cancel u1'])
    expect(q.busy).toBe(false)
  })

  it('lets finished entries go after 4 s, failed and cancelled ones after 8 s', () => {
    expect([lingerMs('done'), lingerMs('failed'), lingerMs('cancelled')]).toEqual([4000, 8000, 8000])
  })
})

describe('read-only files', () => {
  it.each([
    ['another user, no group or other write', 0o644, 'root', 'deploy', true],
    ['another user, group writable (membership unknown)', 0o664, 'www-data', 'deploy', false],
    ['another user, world writable', 0o666, 'root', 'deploy', false],
    ['own file without owner write', 0o444, 'deploy', 'deploy', true],
    ['own file', 0o600, 'deploy', 'deploy', false],
    ['root writes everything', 0o400, 'deploy', 'root', false],
    ['owner not shown', 0o444, undefined, 'deploy', false],
  ])('%s', (_name, mode, owner, user, readOnly) => {
    expect(plainlyReadOnly(mode, owner, user)).toBe(readOnly)
  })
})
