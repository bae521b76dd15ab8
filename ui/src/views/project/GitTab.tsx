// The project's git panel: changes (staged and unstaged), the branch against a base, the
// commit history, and what the last chat turn changed; the chosen file's diff below the list.
import { useEffect, useMemo } from 'react';
import { useProjectPanelStore } from '../../store/projectPanel';
import { useGitStore, type DiffLayout, type GitFileChange, type GitView, type Group, HISTORY_LIMIT } from '../../store/git';
import { GitDiff } from '../git/GitDiff';
import { TabButtons } from '../TabButtons';
import { fileRows, parsePatch } from '../git/patch';
import '../git/git.css';

const VIEWS: { id: GitView; label: string }[] = [
  { id: 'changes', label: '变更' },
  { id: 'branch', label: '分支' },
  { id: 'history', label: '提交' },
  { id: 'turn', label: '本轮改动' },
];

function Problem({ text }: { text: string | undefined }) {
  if (!text) return null;
  return (
    <div className="git-error" data-testid="git-error" role="alert">
      {text}
    </div>
  );
}

function Loading({ on }: { on: boolean }) {
  return on ? <span className="spinner" aria-label="加载中" /> : null;
}

function FileRow({
  file,
  selected,
  onClick,
  group,
}: {
  file: { path: string; status: string; additions: number; deletions: number };
  selected: boolean;
  onClick: () => void;
  group?: string;
}) {
  const slash = file.path.lastIndexOf('/');
  return (
    <li>
      <button
        type="button"
        className={selected ? 'git-file git-file--on' : 'git-file'}
        data-testid="git-file"
        data-path={file.path}
        data-group={group}
        title={file.path}
        onClick={onClick}
      >
        {file.status.trim() !== '' && <span className="git-status">{file.status.trim()}</span>}
        <span className="git-path">
          <span className="git-name">{file.path.slice(slash + 1)}</span>
          {slash > 0 && <span className="git-dir">{file.path.slice(0, slash)}</span>}
        </span>
        <span className="diff-add">+{file.additions}</span>
        <span className="diff-del">−{file.deletions}</span>
      </button>
    </li>
  );
}

function FileList({
  title,
  files,
  selected,
  onSelect,
  group,
}: {
  title?: string;
  files: readonly GitFileChange[];
  selected: string | null;
  onSelect: (path: string) => void;
  group?: Group;
}) {
  return (
    <section className="git-group" data-testid={group ? `git-group-${group}` : undefined}>
      {title && (
        <h4 className="git-group-title">
          {title}（{files.length}）
        </h4>
      )}
      {files.length === 0 ? (
        <div className="git-note">没有改动</div>
      ) : (
        <ul className="git-files">
          {files.map((f) => (
            <FileRow key={f.path} file={f} group={group} selected={selected === f.path} onClick={() => onSelect(f.path)} />
          ))}
        </ul>
      )}
    </section>
  );
}

function ChangesView({ layout }: { layout: DiffLayout }) {
  const overview = useGitStore((s) => s.overview);
  const selected = useGitStore((s) => s.selected);
  const bundle = useGitStore((s) => (s.selected ? s.bundles[s.selected.group] : undefined));
  const select = useGitStore((s) => s.select);
  const diff = useMemo(() => {
    if (!selected || !bundle?.value) return null;
    const file = bundle.value.files.find((f) => f.path === selected.path);
    return fileRows(bundle.value.patch, selected.path, file && { base: file.baseContent, current: file.currentContent, isBinary: file.isBinary });
  }, [selected, bundle?.value]);
  const o = overview.value;
  return (
    <>
      <Problem text={overview.error} />
      {o && (
        <>
          <FileList title="已暂存" group="staged" files={o.staged.files} selected={selected?.group === 'staged' ? selected.path : null} onSelect={(p) => select('staged', p)} />
          <FileList title="未暂存" group="unstaged" files={o.unstaged.files} selected={selected?.group === 'unstaged' ? selected.path : null} onSelect={(p) => select('unstaged', p)} />
        </>
      )}
      {selected && (
        <div className="git-detail">
          <Loading on={!!bundle?.loading && !bundle.value} />
          <Problem text={bundle?.error} />
          {diff && <GitDiff path={selected.path} diff={diff} layout={layout} />}
        </div>
      )}
    </>
  );
}

function BranchView({ layout }: { layout: DiffLayout }) {
  const compare = useGitStore((s) => s.compare);
  const refs = useGitStore((s) => s.refs);
  const base = useGitStore((s) => s.base);
  const setBase = useGitStore((s) => s.setBase);
  const branchPath = useGitStore((s) => s.branchPath);
  const branchDiff = useGitStore((s) => s.branchDiff);
  const selectFile = useGitStore((s) => s.selectBranchFile);
  const c = compare.value;
  const choices = useMemo(() => {
    const r = refs.value;
    if (!r) return [];
    return [...r.local.filter((b) => !b.isCurrent), ...r.remote].map((b) => ({ name: b.name, kind: b.kind }));
  }, [refs.value]);
  const shownBase = base ?? c?.baseBranch ?? '';
  const diff = useMemo(() => (branchPath && typeof branchDiff.value === 'string' ? fileRows(branchDiff.value, branchPath) : null), [branchPath, branchDiff.value]);
  return (
    <>
      <div className="git-row">
        <label className="git-label">
          基础分支
          <select data-testid="git-base" value={shownBase} onChange={(e) => setBase(e.target.value === '' ? null : e.target.value)}>
            {shownBase !== '' && !choices.some((b) => b.name === shownBase) && <option value={shownBase}>{shownBase}</option>}
            {shownBase === '' && <option value="">（默认 main / master）</option>}
            {choices.map((b) => (
              <option key={`${b.kind}:${b.name}`} value={b.name}>
                {b.kind === 'remote' ? `${b.name}（远程）` : b.name}
              </option>
            ))}
          </select>
        </label>
        <Loading on={compare.loading || refs.loading} />
      </div>
      <Problem text={compare.error ?? refs.error} />
      {c && (
        <>
          <div className="git-note">
            {c.currentBranch} 自 {c.baseBranch} 分出后的改动：+{c.summary.additions} −{c.summary.deletions}
          </div>
          <FileList files={c.files} selected={branchPath} onSelect={selectFile} />
        </>
      )}
      {branchPath && (
        <div className="git-detail">
          <Loading on={branchDiff.loading} />
          <Problem text={branchDiff.error} />
          {diff && !branchDiff.loading && <GitDiff path={branchPath} diff={diff} layout={layout} />}
        </div>
      )}
    </>
  );
}

function shortDate(iso: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

function HistoryView({ layout }: { layout: DiffLayout }) {
  const history = useGitStore((s) => s.history);
  const commit = useGitStore((s) => s.commit);
  const commitDiff = useGitStore((s) => s.commitDiff);
  const commitPath = useGitStore((s) => s.commitPath);
  const selectCommit = useGitStore((s) => s.selectCommit);
  const selectFile = useGitStore((s) => s.selectCommitFile);
  const cd = commitDiff.value;
  const patchFiles = useMemo(() => (cd ? parsePatch(cd.diff) : []), [cd]);
  return (
    <>
      <Problem text={history.error} />
      {history.value && history.value.length === 0 && <div className="git-note">还没有提交</div>}
      {history.value && history.value.length > 0 && (
        <ul className="git-commits" data-testid="git-commits" aria-label={`最近 ${HISTORY_LIMIT} 个提交`}>
          {history.value.map((c) => (
            <li key={c.hash}>
              <button
                type="button"
                className={commit === c.hash ? 'git-commit git-commit--on' : 'git-commit'}
                data-testid="git-commit"
                data-hash={c.hash}
                title={c.hash}
                onClick={() => selectCommit(c.hash)}
              >
                <span className="git-hash">{c.shortHash}</span>
                <span className="git-subject">{c.subject}</span>
                <span className="git-meta">
                  {c.authorName} · {shortDate(c.authoredAt)}
                </span>
              </button>
            </li>
          ))}
        </ul>
      )}
      {commit && (
        <div className="git-detail">
          <Loading on={commitDiff.loading} />
          <Problem text={commitDiff.error} />
          {cd && (
            <>
              <div className="git-note">
                {cd.commit.shortHash} {cd.commit.subject}
                {cd.parent ? ` · 父提交 ${cd.parent.slice(0, 7)}` : ' · 首个提交'}
              </div>
              <FileList files={cd.files} selected={commitPath} onSelect={(p) => selectFile(commitPath === p ? null : p)} />
              {(commitPath ? [commitPath] : cd.files.map((f) => f.path)).map((p) => (
                <GitDiff key={p} path={p} diff={fileRows(patchFiles, p)} layout={layout} />
              ))}
            </>
          )}
        </div>
      )}
    </>
  );
}

function TurnView({ layout }: { layout: DiffLayout }) {
  const turn = useGitStore((s) => s.turn);
  const turnPath = useGitStore((s) => s.turnPath);
  const selectFile = useGitStore((s) => s.selectTurnFile);
  const files = turn.value;
  const file = files?.find((f) => f.path === turnPath) ?? null;
  const diff = useMemo(
    () => (file ? fileRows('', file.path, { base: file.baseContent, current: file.currentContent, isBinary: file.isBinary }) : null),
    [file],
  );
  return (
    <>
      <Loading on={turn.loading} />
      <Problem text={turn.error} />
      {files && (
        <div className="git-note" data-testid="turn-review-when" data-final={turn.final === true}>
          {turn.final ? '回合结束时记录的改动（之后对文件的修改不计入）' : '回合进行中：显示到目前为止的改动'}
        </div>
      )}
      {files && files.length === 0 && <div className="git-note">本回合没有改动文件</div>}
      {files && files.length > 0 && (
        <FileList
          files={files.map((f) => ({ path: f.path, status: f.status, additions: f.additions, deletions: f.deletions }))}
          selected={turnPath}
          onSelect={selectFile}
        />
      )}
      {file && diff && (
        <div className="git-detail">
          <GitDiff path={file.path} diff={diff} layout={layout} />
        </div>
      )}
    </>
  );
}

export function GitTab({ projectPath, sessionId }: { projectPath: string; sessionId: string | null }) {
  const view = useGitStore((s) => s.view);
  const layout = useGitStore((s) => s.layout);
  const branch = useGitStore((s) => s.overview.value?.currentBranch ?? s.compare.value?.currentBranch);
  const { open, setView, setLayout, refresh, openTurnReview } = useGitStore.getState();
  const request = useProjectPanelStore((p) => p.request);

  useEffect(() => {
    open(projectPath);
    // The project's file watcher tells when to ask again.
    return useGitStore.getState().watchFiles(projectPath);
  }, [projectPath, open]);

  // The turn review follows the chat's session.
  useEffect(() => {
    const st = useGitStore.getState();
    if (st.view === 'turn' && st.turn.sessionId !== (sessionId ?? undefined)) openTurnReview(sessionId, null);
  }, [sessionId, openTurnReview]);

  useEffect(() => {
    if (request?.kind !== 'turnReview') return;
    openTurnReview(sessionId, request.path);
    useProjectPanelStore.getState().taken(request.seq);
  }, [request, sessionId, openTurnReview]);

  return (
    <div className="git-tab" data-testid="project-git-tab" data-view={view}>
      <div className="git-toolbar">
        <div className="git-views" role="tablist">
          <TabButtons
            tabs={VIEWS}
            selected={view}
            className="git-view"
            testIdPrefix="git-view"
            onChoose={(id) => (id === 'turn' ? openTurnReview(sessionId, null) : setView(id))}
          />
        </div>
        <div className="git-tools">
          {branch && (
            <span className="chip" title="当前分支" data-testid="git-branch">
              {branch}
            </span>
          )}
          <button
            type="button"
            className="icon-button"
            data-testid="git-layout"
            data-layout={layout}
            title={layout === 'unified' ? '并排显示' : '统一显示'}
            onClick={() => setLayout(layout === 'unified' ? 'split' : 'unified')}
          >
            {layout === 'unified' ? '并排' : '统一'}
          </button>
          <button type="button" className="icon-button" data-testid="git-refresh" title="刷新" onClick={refresh}>
            刷新
          </button>
        </div>
      </div>
      <div className="git-body">
        {view === 'changes' && <ChangesView layout={layout} />}
        {view === 'branch' && <BranchView layout={layout} />}
        {view === 'history' && <HistoryView layout={layout} />}
        {view === 'turn' && <TurnView layout={layout} />}
      </div>
    </div>
  );
}
