// The source view of an open file: CodeMirror, loaded on first use.
import { useEffect, useRef, useState } from 'react';
import type { OpenFile } from '../../store/files';
import type { EditorHandle } from './codemirror';

let loading: Promise<typeof import('./codemirror')> | null = null;
const loadEditor = () => (loading ??= import('./codemirror'));

export function Editor({ file, onChange, onSave }: { file: OpenFile; onChange: (text: string) => void; onSave: () => void }) {
  const host = useRef<HTMLDivElement>(null);
  const editor = useRef<EditorHandle | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  const latest = useRef({ onChange, onSave });
  latest.current = { onChange, onSave };
  const shown = useRef<string | null>(null);
  const readOnly = file.entry?.writable === false;

  useEffect(() => {
    let gone = false;
    loadEditor()
      .then((m) => {
        if (gone || !host.current) return;
        const doc = file.draft ?? file.content ?? '';
        shown.current = file.content;
        editor.current = m.createEditor(host.current, {
          doc,
          language: file.entry?.language ?? null,
          readOnly,
          onChange: (t) => latest.current.onChange(t),
          onSave: () => latest.current.onSave(),
        });
        if (file.line) editor.current.gotoLine(file.line);
      })
      .catch((e) => setFailed(String(e)));
    return () => {
      gone = true;
      editor.current?.destroy();
      editor.current = null;
    };
    // One editor per file; later changes reach it through the effects below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [file.path, file.entry?.language]);

  // A reload (or a save that came back) replaces the text when the user has no edits.
  useEffect(() => {
    const ed = editor.current;
    if (!ed || file.draft !== null || file.content === null || shown.current === file.content) return;
    shown.current = file.content;
    if (ed.text() !== file.content) ed.setDoc(file.content);
  }, [file.content, file.revision, file.draft]);

  useEffect(() => {
    if (file.line && file.lineSeq > 0) editor.current?.gotoLine(file.line);
  }, [file.lineSeq, file.line]);

  useEffect(() => editor.current?.setReadOnly(readOnly), [readOnly]);

  if (failed) return <p className="files-error">编辑器无法加载：{failed}</p>;
  return <div className="file-editor" ref={host} data-testid="file-editor" data-path={file.path} />;
}
