// The CodeMirror set-up every code editor of the interface shares: line numbers, history, search, bracket
// matching and the save key, the look that follows the theme, and slots for the theme and the language so
// either can change in a mounted editor.
import { Compartment, EditorState, type Extension } from '@codemirror/state'
import {
  drawSelection,
  EditorView,
  highlightActiveLine,
  highlightActiveLineGutter,
  highlightSpecialChars,
  keymap,
  lineNumbers,
} from '@codemirror/view'
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands'
import { highlightSelectionMatches, searchKeymap } from '@codemirror/search'
import {
  bracketMatching,
  defaultHighlightStyle,
  HighlightStyle,
  indentOnInput,
  syntaxHighlighting,
} from '@codemirror/language'
import { tags } from '@lezer/highlight'
import { appearance } from '../../stores/theme'
import { languageFor } from './editor-languages'

const darkHighlight = HighlightStyle.define([
  { tag: [tags.keyword, tags.operatorKeyword, tags.modifier], color: '#c792ea' },
  { tag: [tags.string, tags.special(tags.string), tags.regexp], color: '#a5d6a7' },
  { tag: [tags.number, tags.bool, tags.null, tags.atom], color: '#f78c6c' },
  { tag: [tags.comment, tags.lineComment, tags.blockComment], color: '#7f8a9e', fontStyle: 'italic' },
  { tag: [tags.definition(tags.variableName), tags.function(tags.variableName)], color: '#82aaff' },
  { tag: [tags.typeName, tags.className, tags.namespace], color: '#ffcb6b' },
  { tag: [tags.propertyName, tags.attributeName], color: '#89ddff' },
  { tag: [tags.tagName, tags.heading], color: '#f07178', fontWeight: 'bold' },
  { tag: [tags.meta, tags.processingInstruction], color: '#9aa5b8' },
  { tag: tags.invalid, color: '#ff5370' },
])

// The editor's look for the current theme.
function themeExtension(): Extension {
  const dark = appearance.theme !== 'light'
  return [
    EditorView.theme(
      {
        '&': { height: '100%', fontSize: '13px', backgroundColor: 'var(--surface)', color: 'var(--text)' },
        '.cm-scroller': { fontFamily: 'var(--font-mono)', lineHeight: '1.55' },
        '.cm-content': { caretColor: 'var(--accent)' },
        '.cm-cursor, .cm-dropCursor': { borderLeftColor: 'var(--accent)' },
        '.cm-gutters': {
          backgroundColor: 'var(--surface-2)',
          color: 'var(--text-muted)',
          borderRight: '1px solid var(--line)',
        },
        '.cm-activeLine': { backgroundColor: 'var(--accent-hover)' },
        '.cm-activeLineGutter': { backgroundColor: 'var(--accent-soft)', color: 'var(--text)' },
        '&.cm-focused .cm-selectionBackground, .cm-selectionBackground, .cm-content ::selection': {
          backgroundColor: 'var(--accent-soft-strong) !important',
        },
        '.cm-panels': { backgroundColor: 'var(--surface-2)', color: 'var(--text)' },
        '.cm-panels.cm-panels-bottom': { borderTop: '1px solid var(--line)' },
        '.cm-searchMatch': { backgroundColor: 'rgba(251, 191, 36, 0.3)' },
        '&.cm-focused': { outline: 'none' },
        ...SEARCH_LOOK,
      },
      { dark },
    ),
    syntaxHighlighting(dark ? darkHighlight : defaultHighlightStyle, { fallback: true }),
  ]
}

// The editor's own words (the search bar, go to line, folding) in Chinese.
const PHRASES = EditorState.phrases.of({
  Find: '查找',
  Replace: '替换',
  next: '下一个',
  previous: '上一个',
  all: '全部',
  'match case': '区分大小写',
  regexp: '正则表达式',
  'by word': '整词',
  replace: '替换',
  'replace all': '全部替换',
  close: '关闭',
  'current match': '当前匹配',
  'replaced match on line $': '已替换第 $ 行的匹配',
  'replaced $ matches': '已替换 $ 处匹配',
  'on line': '在第几行',
  'Go to line': '跳到行',
  go: '跳转',
  'Folded lines': '已折叠的行',
  'Unfolded lines': '已展开的行',
  to: '至',
  'folded code': '折叠的代码',
  unfold: '展开',
  'Fold line': '折叠行',
  'Unfold line': '展开行',
  'Control character': '控制字符',
})

// The search bar in the page's own style.
const SEARCH_LOOK = {
  '.cm-panel.cm-search': {
    display: 'flex',
    flexWrap: 'wrap',
    alignItems: 'center',
    gap: '6px',
    padding: '6px 28px 6px 8px',
    fontFamily: 'inherit',
    fontSize: '12px',
  },
  '.cm-panel.cm-search br': { display: 'none' },
  '.cm-panel.cm-search label': { display: 'inline-flex', alignItems: 'center', gap: '3px', fontSize: '12px' },
  '.cm-textfield': {
    font: 'inherit',
    fontSize: '12px',
    height: '24px',
    padding: '0 8px',
    margin: '0',
    border: '1px solid var(--line)',
    borderRadius: '5px',
    background: 'var(--surface)',
    color: 'var(--text)',
    outline: 'none',
  },
  '.cm-textfield:focus': { borderColor: 'var(--accent)' },
  '.cm-button': {
    font: 'inherit',
    fontSize: '12px',
    height: '24px',
    padding: '0 10px',
    margin: '0',
    border: '1px solid var(--line)',
    borderRadius: '5px',
    backgroundImage: 'none',
    background: 'var(--surface)',
    color: 'var(--text)',
    cursor: 'pointer',
  },
  '.cm-button:hover': { borderColor: 'var(--accent)', color: 'var(--accent)' },
  '.cm-panel.cm-search [name=close]': {
    fontSize: '16px',
    color: 'var(--text-muted)',
    cursor: 'pointer',
    top: '6px',
    right: '8px',
  },
}

export interface CodeEditorSetup {
  // An editor state holding `text`, reporting each change of the document to onChange.
  state: (text: string) => EditorState
  // Highlighting for a file name (loaded on demand), applied to `view`.
  loadLanguage: (view: EditorView, fileName: string) => Promise<void>
  // Re-applies the theme's look to `view` (call when the theme changes).
  retheme: (view: EditorView) => void
}

export function codeEditorSetup(opts: { onSave: () => void; onChange: (text: string) => void }): CodeEditorSetup {
  const themeSlot = new Compartment()
  const languageSlot = new Compartment()
  return {
    state: (text) =>
      EditorState.create({
        doc: text,
        extensions: [
          lineNumbers(),
          highlightActiveLineGutter(),
          highlightSpecialChars(),
          history(),
          drawSelection(),
          indentOnInput(),
          bracketMatching(),
          highlightActiveLine(),
          highlightSelectionMatches(),
          keymap.of([
            { key: 'Mod-s', preventDefault: true, run: () => (opts.onSave(), true) },
            ...defaultKeymap,
            ...historyKeymap,
            ...searchKeymap,
            indentWithTab,
          ]),
          PHRASES,
          themeSlot.of(themeExtension()),
          languageSlot.of([]),
          EditorView.updateListener.of((u) => {
            if (u.docChanged) opts.onChange(u.state.doc.toString())
          }),
        ],
      }),
    loadLanguage: async (view, fileName) => {
      const lang = await languageFor(fileName)
      view.dispatch({ effects: languageSlot.reconfigure(lang) })
    },
    retheme: (view) => view.dispatch({ effects: themeSlot.reconfigure(themeExtension()) }),
  }
}
