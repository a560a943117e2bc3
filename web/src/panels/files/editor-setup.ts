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
      },
      { dark },
    ),
    syntaxHighlighting(dark ? darkHighlight : defaultHighlightStyle, { fallback: true }),
  ]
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
