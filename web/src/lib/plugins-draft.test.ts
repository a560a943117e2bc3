import { describe, expect, it } from 'vitest'
import { FILE_EXISTS, INDEX_UNDELETABLE, PATH_INVALID, STARTER_PAGE } from './plugins'
import {
  NOT_READ,
  addFile,
  draftDirty,
  entryCode,
  fileLoaded,
  findFile,
  markWritten,
  newDraft,
  pendingWrites,
  removeFile,
  renameFile,
  serverDraft,
  untouchedDraft,
  type Draft,
} from './plugins-draft'

// A saved plugin with its entry page, a script and an image, all read.
function saved(): Draft {
  const d = serverDraft(['js/app.js', 'index.html', 'logo.png'])
  fileLoaded(findFile(d, 'index.html')!, { binary: false, content: '<p>hi</p>' })
  fileLoaded(findFile(d, 'js/app.js')!, { binary: false, content: 'run()' })
  fileLoaded(findFile(d, 'logo.png')!, { binary: true })
  return d
}

const writes = (d: Draft) => pendingWrites(d).map((w) => [w.file.path, w.data])

describe('a new plugin', () => {
  it('starts with the starter page, which loads the bridge, and sends it as the code', () => {
    const d = newDraft()
    expect(d.files.map((f) => f.path)).toEqual(['index.html'])
    expect(STARTER_PAGE).toContain('<script src="/api/plugins/bridge.js"></script>')
    expect(untouchedDraft(d)).toBe(true)
    expect(entryCode(d)).toBe(STARTER_PAGE)
    // the entry page goes with the fields, never as a file of its own
    expect(writes(d)).toEqual([])
  })

  it('is touched once a file is added or the page changes', () => {
    const d = newDraft()
    d.files[0].text += '<!-- mine -->'
    expect(untouchedDraft(d)).toBe(false)
    const e = newDraft()
    addFile(e, 'a.js')
    expect(untouchedDraft(e)).toBe(false)
  })
})

describe('saving a plugin', () => {
  it('sends nothing for files only read, and binary files never', () => {
    const d = saved()
    expect(draftDirty(d)).toBe(false)
    expect(entryCode(d)).toBeUndefined()
    expect(writes(d)).toEqual([])
  })

  it('sends the changed text files: the entry page as the code, the others as files', () => {
    const d = saved()
    findFile(d, 'index.html')!.text = '<p>bye</p>'
    findFile(d, 'js/app.js')!.text = 'run(2)'
    expect(entryCode(d)).toBe('<p>bye</p>')
    expect(writes(d)).toEqual([['js/app.js', 'run(2)']])
  })

  it('leaves files not read yet alone', () => {
    const d = serverDraft(['index.html', 'big.bin'])
    expect(draftDirty(d)).toBe(false)
    expect(writes(d)).toEqual([])
    expect(entryCode(d)).toBeUndefined()
  })

  it('sends a binary entry page never, not even as the code', () => {
    const d = serverDraft(['index.html'])
    fileLoaded(d.files[0], { binary: true })
    expect(entryCode(d)).toBeUndefined()
  })

  it('is clean again once everything was written', () => {
    const d = saved()
    findFile(d, 'js/app.js')!.text = 'run(2)'
    addFile(d, 'css/site.css')
    for (const w of pendingWrites(d)) markWritten(w.file)
    expect(draftDirty(d)).toBe(false)
    expect(findFile(d, 'js/app.js')!.savedText).toBe('run(2)')
  })
})

describe('adding, removing and renaming files', () => {
  it('adds an empty text file under the cleaned path, refusing bad and taken paths', () => {
    const d = saved()
    expect(addFile(d, ' css\\site.css ')).toEqual({ ok: true, value: 'css/site.css' })
    expect(writes(d)).toEqual([['css/site.css', '']])
    expect(addFile(d, './js/app.js')).toEqual({ ok: false, error: FILE_EXISTS })
    expect(addFile(d, '../up.js')).toEqual({ ok: false, error: PATH_INVALID })
    expect(addFile(d, 'plugin.json')).toEqual({ ok: false, error: PATH_INVALID })
    expect(d.files.map((f) => f.path)).toEqual(['css/site.css', 'index.html', 'js/app.js', 'logo.png'])
  })

  it('removes files on save, except the entry page at the top', () => {
    const d = saved()
    expect(removeFile(d, 'index.html')).toBe(INDEX_UNDELETABLE)
    expect(removeFile(d, 'js/app.js')).toBe('')
    expect(d.deletions).toEqual(['js/app.js'])
    expect(draftDirty(d)).toBe(true)
    // a file that never reached the server leaves nothing to remove
    addFile(d, 'tmp.js')
    removeFile(d, 'tmp.js')
    expect(d.deletions).toEqual(['js/app.js'])
  })

  it('does not remove a path written again after its removal', () => {
    const d = saved()
    removeFile(d, 'js/app.js')
    addFile(d, 'js/app.js')
    expect(d.deletions).toEqual([])
    expect(writes(d)).toEqual([['js/app.js', '']])
  })

  it('renames a text file as a copy of its current text and the removal of the old one', () => {
    const d = saved()
    findFile(d, 'js/app.js')!.text = 'run(3)'
    expect(renameFile(d, 'js/app.js', 'js/main.js')).toEqual({ ok: true, value: 'js/main.js' })
    expect(writes(d)).toEqual([['js/main.js', 'run(3)']])
    expect(d.deletions).toEqual(['js/app.js'])
    expect(findFile(d, 'js/app.js')).toBeUndefined()
  })

  it('renames a binary file with the bytes it had, and writes only that copy', () => {
    const d = saved()
    const bytes = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x00, 0xff])
    expect(renameFile(d, 'logo.png', 'img/logo.png')).toEqual({ ok: false, error: NOT_READ })
    expect(renameFile(d, 'logo.png', 'img/logo.png', bytes)).toEqual({ ok: true, value: 'img/logo.png' })
    expect(writes(d)).toEqual([['img/logo.png', bytes]])
    expect(d.deletions).toEqual(['logo.png'])
    // renamed again before saving: the bytes travel along, the first copy never reached the server
    expect(renameFile(d, 'img/logo.png', 'img/mark.png')).toEqual({ ok: true, value: 'img/mark.png' })
    expect(writes(d)).toEqual([['img/mark.png', bytes]])
    expect(d.deletions).toEqual(['logo.png'])
    // once written it is a binary file like any other
    markWritten(findFile(d, 'img/mark.png')!)
    expect(writes(d)).toEqual([])
  })

  it.each([
    ['the entry page', 'index.html', 'main.html', INDEX_UNDELETABLE],
    ['onto a taken path', 'js/app.js', 'index.html', FILE_EXISTS],
    ['out of the folder', 'js/app.js', '../app.js', PATH_INVALID],
  ])('refuses renaming %s', (_, from, to, error) => {
    const d = saved()
    expect(renameFile(d, from, to)).toEqual({ ok: false, error })
    expect(d.deletions).toEqual([])
    expect(writes(d)).toEqual([])
  })

  it('needs a file read before renaming it', () => {
    const d = serverDraft(['index.html', 'a.js'])
    expect(renameFile(d, 'a.js', 'b.js')).toEqual({ ok: false, error: NOT_READ })
    expect(d.files.map((f) => f.path)).toEqual(['a.js', 'index.html'])
  })
})
