import { describe, expect, it } from 'vitest';
import { captureTurnStart, readQueueStarted, rebuildTurnReview, useGitStore, type GitStatusSnapshot, type TurnReviewStart } from './git';
import { endedTurns, newSends } from './turnTracking';
import { flush, useFakeIpc } from '../test-socket';

// A project as the native side answers for it: git's status, the files on disk, HEAD.
interface Project {
  status: GitStatusSnapshot | string;
  disk: Record<string, string | { binary: true } | { tooLarge: true }>;
  head: Record<string, string>;
}

function status(unstaged: string[], staged: string[] = []): GitStatusSnapshot {
  const set = (paths: string[]) => ({ files: paths.map((path) => ({ path, status: ' M', additions: 0, deletions: 0 })), summary: { additions: 0, deletions: 0 } });
  return { currentBranch: 'main', staged: set(staged), unstaged: set(unstaged) };
}

function fake(p: Project) {
  const calls: string[] = [];
  const call = async <T,>(cmd: string, args: object): Promise<T> => {
    const a = args as { path?: string };
    calls.push(`${cmd}${a.path ? ` ${a.path}` : ''}`);
    if (cmd === 'project_git_review_overview') {
      if (typeof p.status === 'string') throw p.status;
      return p.status as T;
    }
    if (cmd === 'project_file_read') {
      const f = p.disk[a.path!];
      if (f === undefined) throw 'No such file or directory';
      if (typeof f === 'string') return { content: f, tooLarge: false, binary: false } as T;
      if ('binary' in f) return { content: null, tooLarge: false, binary: true } as T;
      return { content: null, tooLarge: true, binary: false } as T;
    }
    if (cmd === 'project_git_read_head') {
      if (a.path === 'unreadable.txt') throw 'git show 执行失败';
      return (p.head[a.path!] ?? '') as T;
    }
    throw `Command ${cmd} not found`;
  };
  return { call, calls };
}

const ids = { projectPath: '/p', sessionId: 's1', userMessageId: 'm1' };

describe('turn start records', () => {
  it('records every changed file once, in byte order, as the queue does', async () => {
    const { call } = fake({
      status: status(['b.txt', 'big.bin', 'gone.txt', 'é.txt', 'a.txt'], ['a.txt', 'img.png']),
      disk: { 'a.txt': 'A', 'b.txt': 'B', 'img.png': { binary: true }, 'big.bin': { tooLarge: true }, 'é.txt': 'E' },
      head: {},
    });
    const start = await captureTurnStart(call, ids);
    expect(start?.currentBranch).toBe('main');
    expect(start?.turnId).toBe('m1');
    expect(Object.keys(start!.startFilesByPath)).toEqual(['a.txt', 'b.txt', 'big.bin', 'gone.txt', 'img.png', 'é.txt']);
    expect(start!.startFilesByPath['a.txt']).toEqual({ path: 'a.txt', exists: true, content: 'A', isBinary: false });
    expect(start!.startFilesByPath['img.png']).toEqual({ path: 'img.png', exists: true, content: '', isBinary: true });
    expect(start!.startFilesByPath['big.bin']).toEqual({ path: 'big.bin', exists: true, content: '', isBinary: true });
    expect(start!.startFilesByPath['gone.txt']).toEqual({ path: 'gone.txt', exists: false, content: '', isBinary: false });
  });

  it('is null outside a git repository', async () => {
    const { call } = fake({ status: '当前项目不是 Git 仓库', disk: {}, head: {} });
    expect(await captureTurnStart(call, ids)).toBeNull();
  });

  it.each([
    ['no review', { run: {}, review: null }, null],
    ['no payload', null, null],
    ['a review without session', { review: { projectPath: '/p', startFilesByPath: {} } }, null],
  ])('a queue-started payload with %s gives no record', (_n, payload, expected) => {
    expect(readQueueStarted(payload)).toBe(expected);
  });

  it('reads the queue\'s record with its sorted keys', () => {
    const r = readQueueStarted({
      input: {},
      message: {},
      review: {
        currentBranch: 'dev',
        projectPath: '/p',
        sessionId: 's1',
        startFilesByPath: { 'a.txt': { content: 'x', exists: true, isBinary: false, path: 'a.txt' }, bad: 3 },
        turnId: 'run-1',
        userMessageId: 'm1',
      },
      run: {},
    });
    expect(r).toEqual({
      turnId: 'run-1',
      sessionId: 's1',
      projectPath: '/p',
      userMessageId: 'm1',
      currentBranch: 'dev',
      startFilesByPath: { 'a.txt': { path: 'a.txt', exists: true, content: 'x', isBinary: false } },
    });
  });
});

describe('what a turn changed', () => {
  const start: TurnReviewStart = {
    ...ids,
    turnId: 'm1',
    currentBranch: 'main',
    startFilesByPath: {
      'dirty-untouched.txt': { path: 'dirty-untouched.txt', exists: true, content: 'mine\n', isBinary: false },
      'dirty-edited.txt': { path: 'dirty-edited.txt', exists: true, content: 'mine\n', isBinary: false },
      'reverted.txt': { path: 'reverted.txt', exists: true, content: 'mine\n', isBinary: false },
      'pic.png': { path: 'pic.png', exists: true, content: '', isBinary: true },
      'was-gone.txt': { path: 'was-gone.txt', exists: false, content: '', isBinary: false },
    },
  };

  it('keeps only the files whose content differs from the turn start, each counted against its start', async () => {
    const { call } = fake({
      status: status(['dirty-untouched.txt', 'dirty-edited.txt', 'pic.png', 'clean-edited.txt', 'new.txt', 'deleted.txt', 'unreadable.txt']),
      disk: {
        'dirty-untouched.txt': 'mine\n',
        'dirty-edited.txt': 'mine\nagent\n',
        'reverted.txt': 'head\n',
        'pic.png': { binary: true },
        'clean-edited.txt': 'one\nTWO\n',
        'new.txt': 'n1\nn2\nn3\n',
        'unreadable.txt': 'x\n',
      },
      head: { 'clean-edited.txt': 'one\ntwo\n', 'deleted.txt': 'd1\nd2\n', 'reverted.txt': 'head\n' },
    });
    const files = await rebuildTurnReview(call, start);
    expect(files.map((f) => [f.path, f.status, f.additions, f.deletions])).toEqual([
      ['clean-edited.txt', 'M', 1, 1],
      ['deleted.txt', 'D', 0, 2],
      ['dirty-edited.txt', 'M', 1, 0],
      ['new.txt', 'A', 3, 0],
      ['reverted.txt', 'M', 1, 1],
      ['unreadable.txt', 'A', 1, 0],
    ]);
    const edited = files.find((f) => f.path === 'dirty-edited.txt')!;
    expect([edited.baseContent, edited.currentContent]).toEqual(['mine\n', 'mine\nagent\n']);
  });

  it('shows a binary file only when it appeared or went away', async () => {
    const base = { status: status(['pic.png', 'new.png']), head: {} };
    const picOnly = { ...start, startFilesByPath: { 'pic.png': start.startFilesByPath['pic.png'] } };
    const same = await rebuildTurnReview(fake({ ...base, disk: { 'pic.png': { binary: true }, 'new.png': { binary: true } } }).call, picOnly);
    expect(same.map((f) => [f.path, f.status, f.isBinary])).toEqual([['new.png', 'A', true]]);
    const removed = await rebuildTurnReview(fake({ ...base, disk: { 'new.png': { binary: true } } }).call, picOnly);
    expect(removed.map((f) => [f.path, f.status])).toEqual([
      ['new.png', 'A'],
      ['pic.png', 'D'],
    ]);
  });

  it('fails with the git text when the status cannot be read', async () => {
    const { call } = fake({ status: 'git status 执行失败: fatal: bad', disk: {}, head: {} });
    await expect(rebuildTurnReview(call, start)).rejects.toBe('git status 执行失败: fatal: bad');
  });
});

describe('turns the window starts', () => {
  // Only the shape newSends reads of a pending send.
  const pending = (id: string, state: string) => ({ message: { id }, projectPath: '/p', state }) as never;

  it.each([
    ['a new message being saved', {}, { s1: pending('m1', 'saving') }, ['s1:m1']],
    ['the same message going on to sending', { s1: pending('m1', 'saving') }, { s1: pending('m1', 'sending') }, []],
    ['the same message still saving', { s1: pending('m1', 'saving') }, { s1: pending('m1', 'saving') }, []],
    ['a second message of the session', { s1: pending('m1', 'sent') }, { s1: pending('m2', 'saving') }, ['s1:m2']],
    ['a resend of a failed message', { s1: pending('m1', 'failed') }, { s1: pending('m1', 'sending') }, []],
    ['a send that went away', { s1: pending('m1', 'saving') }, { s1: undefined }, []],
  ])('%s', (_name, prev, next, expected) => {
    expect(newSends({ pending: next }, { pending: prev }).map((s) => `${s.sessionId}:${s.userMessageId}`)).toEqual(expected);
  });
});

describe('turns that end', () => {
  const busy = { pending: {}, live: { s1: { done: false } }, finalise: {} } as never;
  const finalising = { pending: {}, live: { s1: { done: true } }, finalise: { s1: { state: 'finalising' } } } as never;
  const done = { pending: {}, live: { s1: { done: true } }, finalise: { s1: { state: 'done' } } } as never;
  const sending = { pending: { s1: { state: 'sending' } }, live: {}, finalise: {} } as never;
  const failed = { pending: { s1: { state: 'failed' } }, live: {}, finalise: {} } as never;
  const idle = { pending: {}, live: {}, finalise: {} } as never;
  it.each([
    ['streaming to saved', busy, done, ['s1']],
    ['streaming to finalising', busy, finalising, []],
    ['finalising to done', finalising, done, ['s1']],
    ['a send that failed', sending, failed, ['s1']],
    ['still idle', idle, done, []],
    ['a send that starts', idle, sending, []],
  ])('%s', (_name, prev, next, expected) => {
    expect(endedTurns(next, prev)).toEqual(expected);
  });
});

describe('the review of a turn that ended', () => {
  const initial = useGitStore.getState();
  const ipc = useFakeIpc(() => useGitStore.setState(initial, true));
  const project: Project = { status: status([]), disk: { 'a.txt': 'one\n' }, head: { 'a.txt': 'one\n' } };
  const { call, calls } = fake(project);
  /** Answers every call as the project is now until `work` is done. */
  const answered = new Set<number>();
  async function serve<T>(work: Promise<T> | (() => boolean)): Promise<T | void> {
    let finished = false;
    const result = typeof work === 'function' ? undefined : work.finally(() => (finished = true));
    for (let round = 0; round < 200 && !(finished || (typeof work === 'function' && work())); round++) {
      await flush();
      for (const f of ipc.socket().frames()) {
        if (answered.has(f.id)) continue;
        answered.add(f.id);
        const reply = await call(f.cmd, f.args as object).then(
          (result) => ({ ok: true as const, result }),
          (error) => ({ ok: false as const, error: String(error) }),
        );
        ipc.socket().receive({ id: f.id, ...reply });
      }
    }
    return result;
  }
  const st = () => useGitStore.getState();
  const shown = () => serve(() => !st().turn.loading).then(() => st().turn);

  it("shows what the turn changed when it ended, not the user's edits after it", async () => {
    st().turnStarting({ sessionId: 's1', projectPath: '/p', userMessageId: 'm1' });
    await serve(st().turnCapture('s1')!);
    // The turn writes a.txt, then ends.
    project.disk['a.txt'] = 'two\n';
    project.status = status(['a.txt']);
    await serve(st().turnEnded('s1'));
    // The user edits a.txt and makes b.txt.
    project.disk['a.txt'] = 'three\n';
    project.disk['b.txt'] = 'mine\n';
    project.status = status(['a.txt', 'b.txt']);
    const reads = calls.filter((c) => c.startsWith('project_file_read')).length;
    st().open('/p');
    st().openTurnReview('s1', null);
    const turn = await shown();
    expect(turn.final).toBe(true);
    expect(turn.value?.map((f) => [f.path, f.status, f.baseContent, f.currentContent])).toEqual([['a.txt', 'M', 'one\n', 'two\n']]);
    expect(calls.filter((c) => c.startsWith('project_file_read')).length).toBe(reads);

    // The next turn, still running, is compared with the files as they are.
    st().turnStarting({ sessionId: 's1', projectPath: '/p', userMessageId: 'm2' });
    await serve(st().turnCapture('s1')!);
    project.disk['b.txt'] = 'the agent\n';
    st().openTurnReview('s1', null);
    const running = await shown();
    expect(running.final).toBe(false);
    expect(running.value?.map((f) => [f.path, f.baseContent, f.currentContent])).toEqual([['b.txt', 'mine\n', 'the agent\n']]);
  });
});
