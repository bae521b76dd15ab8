// The session's results: the Markdown artifacts of its project, newest first, each with the
// state of its file; a form registers a file of the project; choosing one shows its text here
// and, once shown, records the opening.
import { useEffect, useState } from 'react';
import { useArtifactsStore, type ArtifactRecord } from '../../store/artifacts';
import { Markdown } from '../Markdown';
import './results.css';

const NONE: ArtifactRecord[] = [];

const AVAILABILITY_LABEL: Record<ArtifactRecord['availability'], string> = {
  available: '可用',
  missing: '缺失',
  unreadable: '不可读',
};

function RegisterForm() {
  const [path, setPath] = useState('');
  const [title, setTitle] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async () => {
    setBusy(true);
    const failed = await useArtifactsStore.getState().register(path, title);
    setBusy(false);
    setError(failed);
    if (!failed) {
      setPath('');
      setTitle('');
    }
  };
  return (
    <form
      className="results-register"
      data-testid="results-register"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <input data-testid="results-register-path" placeholder="项目内的 Markdown 文件路径" value={path} onChange={(e) => setPath(e.target.value)} />
      <input data-testid="results-register-title" placeholder="标题" value={title} onChange={(e) => setTitle(e.target.value)} />
      <button type="submit" data-testid="results-register-submit" disabled={busy}>
        登记
      </button>
      {error && (
        <p className="results-error" data-testid="results-register-error" role="alert">
          {error}
        </p>
      )}
    </form>
  );
}

function Shown() {
  const shown = useArtifactsStore((s) => s.shown);
  const text = shown?.text ?? null;
  const record = shown?.record ?? null;
  // Recorded once the text is on the screen: this effect runs after the render that drew it.
  useEffect(() => {
    if (record && text !== null) void useArtifactsStore.getState().markShown(record);
  }, [record, text]);
  if (!shown) return null;
  return (
    <section className="results-shown" data-testid="results-shown" data-artifact-id={shown.record.id}>
      <header>
        <strong>{shown.record.title}</strong>
        <button type="button" data-testid="results-shown-close" onClick={() => useArtifactsStore.getState().close()}>
          关闭
        </button>
      </header>
      {shown.error && (
        <p className="results-error" data-testid="results-shown-error">
          {shown.error}
        </p>
      )}
      {text !== null && (
        <div className="results-text" data-testid="results-shown-text">
          <Markdown text={text} />
        </div>
      )}
    </section>
  );
}

export function ResultsTab({ projectPath, sessionId }: { projectPath: string; sessionId: string | null }) {
  const items = useArtifactsStore((s) => (s.sessionId === sessionId ? s.items : NONE));
  const error = useArtifactsStore((s) => (s.sessionId === sessionId ? s.error : null));
  const loading = useArtifactsStore((s) => s.sessionId === sessionId && s.loading);
  useEffect(() => {
    if (sessionId) void useArtifactsStore.getState().load(sessionId, projectPath);
  }, [sessionId, projectPath]);
  if (!sessionId) return <p className="results-empty">选择会话后可查看成果</p>;
  return (
    <div className="results-tab" data-testid="project-results-tab">
      <RegisterForm />
      {error && (
        <p className="results-error" data-testid="results-error">
          {error}
        </p>
      )}
      {!error && !loading && items.length === 0 && <p className="results-empty">还没有成果</p>}
      <ul className="results-list" data-testid="results-list">
        {items.map((a) => (
          <li key={a.id} data-testid="results-item" data-availability={a.availability}>
            <button type="button" className="results-open" onClick={() => void useArtifactsStore.getState().open(a.id)}>
              <span className="results-title">{a.title}</span>
              <span className="results-path">{a.relativePath}</span>
              <span className="results-state">{AVAILABILITY_LABEL[a.availability]}</span>
            </button>
            {a.availabilityMessage && <span className="results-message">{a.availabilityMessage}</span>}
          </li>
        ))}
      </ul>
      <Shown />
    </div>
  );
}
