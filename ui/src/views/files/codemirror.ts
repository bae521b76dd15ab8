// The file editor, loaded as its own chunk on first use (CodeMirror is too heavy for the page's
// start). Languages come from the file entry's language.
import { EditorView, basicSetup } from 'codemirror';
import { Compartment, EditorState, type Extension } from '@codemirror/state';
import { keymap } from '@codemirror/view';
import { javascript } from '@codemirror/lang-javascript';
import { markdown } from '@codemirror/lang-markdown';
import { html } from '@codemirror/lang-html';
import { css } from '@codemirror/lang-css';
import { json } from '@codemirror/lang-json';
import { python } from '@codemirror/lang-python';
import { xml } from '@codemirror/lang-xml';
import { yaml } from '@codemirror/lang-yaml';
import { java } from '@codemirror/lang-java';
import { rust } from '@codemirror/lang-rust';
import { oneDark } from '@codemirror/theme-one-dark';

function languageFor(language: string | null): Extension {
  switch (language) {
    case 'typescript':
      return javascript({ typescript: true });
    case 'tsx':
      return javascript({ typescript: true, jsx: true });
    case 'javascript':
      return javascript();
    case 'jsx':
      return javascript({ jsx: true });
    case 'markdown':
      return markdown();
    case 'html':
      return html();
    case 'css':
      return css();
    case 'json':
      return json();
    case 'python':
      return python();
    case 'xml':
      return xml();
    case 'yaml':
      return yaml();
    case 'java':
      return java();
    case 'rust':
      return rust();
    default:
      return [];
  }
}

/** The page's own choice of theme, else the system's. */
function pageIsDark(): boolean {
  const chosen = document.documentElement.dataset.theme;
  if (chosen === 'dark' || chosen === 'light') return chosen === 'dark';
  return window.matchMedia?.('(prefers-color-scheme: dark)').matches ?? false;
}

export interface EditorOptions {
  doc: string;
  language: string | null;
  readOnly: boolean;
  onChange: (text: string) => void;
  onSave: () => void;
}

export interface EditorHandle {
  /** Replaces the text (a reload); the user's undo history starts again. */
  setDoc: (text: string) => void;
  text: () => string;
  gotoLine: (line: number) => void;
  setReadOnly: (readOnly: boolean) => void;
  destroy: () => void;
}

export function createEditor(parent: HTMLElement, opts: EditorOptions): EditorHandle {
  const readOnly = new Compartment();
  let quiet = false;
  let ro = opts.readOnly;
  const dark = pageIsDark();
  const extensions = (doc: string) =>
    EditorState.create({
      doc,
      extensions: [
        keymap.of([
          {
            key: 'Mod-s',
            preventDefault: true,
            run: () => {
              opts.onSave();
              return true;
            },
          },
        ]),
        basicSetup,
        dark ? oneDark : [],
        languageFor(opts.language),
        readOnly.of(EditorState.readOnly.of(ro)),
        EditorView.updateListener.of((u) => {
          if (u.docChanged && !quiet) opts.onChange(u.state.doc.toString());
        }),
        EditorView.theme({ '&': { height: '100%' }, '.cm-scroller': { fontFamily: 'var(--mono)' } }),
      ],
    });
  const view = new EditorView({ state: extensions(opts.doc), parent });
  return {
    setDoc: (text) => {
      quiet = true;
      view.setState(extensions(text));
      quiet = false;
    },
    text: () => view.state.doc.toString(),
    gotoLine: (line) => {
      const n = Math.max(1, Math.min(line, view.state.doc.lines));
      const at = view.state.doc.line(n);
      view.dispatch({ selection: { anchor: at.from, head: at.to }, effects: EditorView.scrollIntoView(at.from, { y: 'center' }) });
      view.focus();
    },
    setReadOnly: (next) => {
      ro = next;
      view.dispatch({ effects: readOnly.reconfigure(EditorState.readOnly.of(ro)) });
    },
    destroy: () => view.destroy(),
  };
}
