// The session's results: the Markdown artifacts of its project, newest first, each with the
// state of its file; a form registers a file of the project; choosing one shows its text here
// and, once shown, records the opening. A Markdown result can become a project skill draft,
// which is edited here and published once the user confirms the revision they reviewed.
import { useEffect, useState } from 'react';
import { useArtifactsStore, type ArtifactRecord, type SkillDraftPublishResult } from '../../store/artifacts';
import { Markdown } from '../Markdown';
import { ConfirmDialog } from '../Menu';
import { ResultHandoffAction } from '../../features/experts/Handoff';
import './results.css';
import { ErrorText } from '../ErrorText';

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
          <ErrorText text={error} />
        </p>
      )}
    </form>
  );
}

function DraftForm({ source, onDone }: { source: ArtifactRecord; onDone: () => void }) {
  const [name, setName] = useState('');
  const [description, setDescription] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async () => {
    setBusy(true);
    const reply = await useArtifactsStore.getState().createDraft(source.id, name, description);
    setBusy(false);
    if (reply.ok) onDone();
    else setError(reply.error);
  };
  return (
    <form
      className="results-draft-form"
      data-testid="results-draft-form"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <input data-testid="results-draft-name" placeholder="Skill 名称（小写字母、数字和连字符）" value={name} onChange={(e) => setName(e.target.value)} />
      <input data-testid="results-draft-description" placeholder="Skill 描述" value={description} onChange={(e) => setDescription(e.target.value)} />
      <button type="submit" data-testid="results-draft-submit" disabled={busy}>
        生成草稿
      </button>
      {error && (
        <p className="results-error" data-testid="results-draft-error" role="alert">
          <ErrorText text={error} />
        </p>
      )}
    </form>
  );
}

function DraftActions({ text }: { text: string }) {
  const [editing, setEditing] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [published, setPublished] = useState<SkillDraftPublishResult | null>(null);
  const [busy, setBusy] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const save = async () => {
    if (editing === null) return;
    setBusy(true);
    const failed = await useArtifactsStore.getState().saveDraft(editing);
    setBusy(false);
    setError(failed);
    if (!failed) setEditing(null);
  };
  const publish = async () => {
    setConfirming(false);
    setBusy(true);
    const reply = await useArtifactsStore.getState().publishDraft(true);
    setBusy(false);
    if (reply.ok) {
      setError(null);
      setPublished(reply.value);
    } else {
      setError(reply.error);
    }
  };
  return (
    <div className="results-draft-actions" data-testid="results-draft-actions">
      {editing === null ? (
        <>
          <button type="button" data-testid="results-draft-edit" disabled={busy} onClick={() => setEditing(text)}>
            编辑
          </button>
          {/* What is published is exactly the revision on the screen, so an edit is saved first. */}
          <button type="button" data-testid="results-draft-publish" disabled={busy} onClick={() => setConfirming(true)}>
            发布为项目 Skill
          </button>
        </>
      ) : (
        <>
          <textarea data-testid="results-draft-editor" value={editing} onChange={(e) => setEditing(e.target.value)} rows={16} />
          <button type="button" data-testid="results-draft-save" disabled={busy} onClick={() => void save()}>
            保存
          </button>
          <button type="button" data-testid="results-draft-cancel" disabled={busy} onClick={() => setEditing(null)}>
            取消
          </button>
        </>
      )}
      {error && (
        <p className="results-error" data-testid="results-draft-actions-error" role="alert">
          <ErrorText text={error} />
        </p>
      )}
      {confirming && (
        <ConfirmDialog
          title="发布为项目 Skill"
          body="将此 Skill 草稿发布为项目 Skill？发布后本项目的会话会重新加载。"
          confirmLabel="发布"
          onConfirm={() => void publish()}
          onCancel={() => setConfirming(false)}
        />
      )}
      {published && (
        <p className="results-published" data-testid="results-draft-published">
          已发布 {published.published.relativePath}
          {published.discoveryError && <span className="results-message">{published.discoveryError}</span>}
        </p>
      )}
    </div>
  );
}

// A skill's front matter is its manifest, not prose: rendered as Markdown its closing "---"
// would turn the fields into one heading, so it is shown as the text it is.
const FRONT_MATTER = /^---\r?\n[\s\S]*?\r?\n---\r?\n/;

function ShownText({ text, skill }: { text: string; skill: boolean }) {
  const head = skill ? (FRONT_MATTER.exec(text)?.[0] ?? null) : null;
  return (
    <div className="results-text" data-testid="results-shown-text">
      {head !== null && (
        <pre className="results-frontmatter" data-testid="results-shown-frontmatter">
          {head.trimEnd()}
        </pre>
      )}
      <Markdown text={head === null ? text : text.slice(head.length)} />
    </div>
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
          <ErrorText text={shown.error} />
        </p>
      )}
      {text !== null && shown.record.role === 'skill_draft' && <DraftActions key={shown.record.id} text={text} />}
      {text !== null && <ShownText text={text} skill={shown.record.role === 'skill_draft'} />}
    </section>
  );
}

export function ResultsTab({ projectPath, sessionId }: { projectPath: string; sessionId: string | null }) {
  const items = useArtifactsStore((s) => (s.sessionId === sessionId ? s.items : NONE));
  const error = useArtifactsStore((s) => (s.sessionId === sessionId ? s.error : null));
  const loading = useArtifactsStore((s) => s.sessionId === sessionId && s.loading);
  const [drafting, setDrafting] = useState<string | null>(null);
  useEffect(() => {
    if (sessionId) void useArtifactsStore.getState().load(sessionId, projectPath);
  }, [sessionId, projectPath]);
  if (!sessionId) return <p className="results-empty">选择会话后可查看成果</p>;
  return (
    <div className="results-tab" data-testid="project-results-tab">
      <RegisterForm />
      {error && (
        <p className="results-error" data-testid="results-error">
          <ErrorText text={error} />
        </p>
      )}
      {!error && !loading && items.length === 0 && <p className="results-empty">还没有成果</p>}
      <ul className="results-list" data-testid="results-list">
        {items.map((a) => (
          <li key={a.id} data-testid="results-item" data-availability={a.availability} data-role={a.role}>
            <button type="button" className="results-open" onClick={() => void useArtifactsStore.getState().open(a.id)}>
              <span className="results-title">{a.title}</span>
              <span className="results-path">{a.relativePath}</span>
              <span className="results-state">{AVAILABILITY_LABEL[a.availability]}</span>
            </button>
            {a.role === 'result' && a.availability === 'available' && (
              <button type="button" data-testid="results-draft-start" onClick={() => setDrafting(drafting === a.id ? null : a.id)}>
                生成 Skill 草稿
              </button>
            )}
            <ResultHandoffAction sessionId={sessionId} artifact={a} />
            {a.availabilityMessage && <span className="results-message">{a.availabilityMessage}</span>}
            {drafting === a.id && <DraftForm source={a} onDone={() => setDrafting(null)} />}
          </li>
        ))}
      </ul>
      <Shown />
    </div>
  );
}
