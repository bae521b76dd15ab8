// @vitest-environment jsdom
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { ResultsTab } from './ResultsTab';
import { flush, useFakeIpc } from '../../test-socket';
import { useTestRoot } from '../../test-root';
import { useArtifactsStore, type ArtifactRecord } from '../../store/artifacts';
import { EventHub } from '../../events/hub';

const initial = useArtifactsStore.getState();
const t = useTestRoot();

const record = (id: string, over: Partial<ArtifactRecord> = {}): ArtifactRecord => ({
  id,
  projectPath: '/w/p',
  projectKey: '/w/p',
  relativePath: `${id}.md`,
  kind: 'markdown',
  role: 'result',
  title: `标题 ${id}`,
  originSessionId: 's1',
  createdAt: '2026-01-01T00:00:00+00:00',
  updatedAt: '2026-01-01T00:00:00+00:00',
  lastOpenedAt: null,
  availability: 'available',
  availabilityMessage: null,
  ...over,
});

describe('the results tab', () => {
  const ipc = useFakeIpc(() => useArtifactsStore.setState(initial, true));
  const frames = (cmd: string) => ipc.socket().frames().filter((f) => f.cmd === cmd);
  const answer = (cmd: string, reply: object, index = -1) => {
    const sent = frames(cmd);
    act(() => ipc.socket().receive({ id: sent.at(index)!.id, ...reply }));
  };
  const items = () => [...t.host.querySelectorAll('[data-testid="results-item"]')];
  const show = async () => {
    t.render(<ResultsTab projectPath="/w/p" sessionId="s1" />);
    await act(flush);
  };

  it('lists the session\'s artifacts with the state of each file', async () => {
    await show();
    expect(frames('artifact_list').map((f) => f.args)).toEqual([{ session_id: 's1' }]);
    answer('artifact_list', {
      ok: true,
      result: [record('a'), record('b', { availability: 'missing', availabilityMessage: 'Artifact file is missing' })],
    });
    await act(flush);
    expect(items().map((li) => li.getAttribute('data-availability'))).toEqual(['available', 'missing']);
    expect(items()[1].textContent).toContain('Artifact file is missing');
  });

  it('shows an artifact\'s text, then records the opening; a missing one shows its reason and records nothing', async () => {
    await show();
    answer('artifact_list', { ok: true, result: [record('a'), record('gone', { availability: 'missing', availabilityMessage: 'Artifact file is missing' })] });
    await act(flush);
    act(() => (items()[0].querySelector('button') as HTMLButtonElement).click());
    await act(flush);
    expect(frames('artifact_open').map((f) => f.args)).toEqual([{ session_id: 's1', artifact_id: 'a' }]);
    answer('artifact_open', { ok: true, result: record('a') });
    await act(flush);
    expect(frames('project_file_read').map((f) => f.args)).toEqual([{ project_root: '/w/p', path: 'a.md' }]);
    expect(frames('artifact_mark_opened')).toEqual([]);
    answer('project_file_read', { ok: true, result: { entry: {}, content: '# 计划\n\n正文', revision: 'r', tooLarge: false, binary: false } });
    await act(flush);
    expect(t.host.querySelector('[data-testid="results-shown-text"]')?.textContent).toContain('正文');
    expect(frames('artifact_mark_opened').map((f) => f.args)).toEqual([{ session_id: 's1', relative_path: 'a.md' }]);

    act(() => (items()[1].querySelector('button') as HTMLButtonElement).click());
    await act(flush);
    answer('artifact_open', { ok: true, result: record('gone', { availability: 'missing', availabilityMessage: 'Artifact file is missing' }) });
    await act(flush);
    expect(t.host.querySelector('[data-testid="results-shown-error"]')?.textContent).toBe('Artifact file is missing');
    expect(frames('project_file_read')).toHaveLength(1);
    expect(frames('artifact_mark_opened')).toHaveLength(1);
  });

  it('registers a file and shows a refusal as its text', async () => {
    await show();
    answer('artifact_list', { ok: true, result: [] });
    const type = (id: string, value: string) => {
      const input = t.host.querySelector(`[data-testid="${id}"]`) as HTMLInputElement;
      act(() => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, value);
        input.dispatchEvent(new Event('input', { bubbles: true }));
      });
    };
    type('results-register-path', 'notes.txt');
    type('results-register-title', '笔记');
    act(() => (t.host.querySelector('[data-testid="results-register-submit"]') as HTMLButtonElement).click());
    await act(flush);
    expect(frames('artifact_register').map((f) => f.args)).toEqual([{ session_id: 's1', relative_path: 'notes.txt', title: '笔记' }]);
    answer('artifact_register', { ok: false, error: 'Only Markdown Artifact files are supported' });
    await act(flush);
    expect(t.host.querySelector('[data-testid="results-register-error"]')?.textContent).toBe('Only Markdown Artifact files are supported');
  });

  it('reads the list again when the change names the shown project, not another one', async () => {
    await show();
    answer('artifact_list', { ok: true, result: [record('a', { projectKey: '/real/p' })] });
    await act(flush);
    const hub = new EventHub((cb) => cb());
    hub.start(() => {});
    try {
      await flush();
      for (const payload of [{ projectKey: '/w/other', artifactId: 'x' }, { projectKey: 1 }, null])
        act(() => ipc.socket().receive({ event: 'artifacts://changed', payload }));
      await act(flush);
      expect(frames('artifact_list')).toHaveLength(1);
      // By the listed records' key (the canonical folder) and by the shown path's key.
      for (const projectKey of ['/real/p', '/w/p/']) {
        act(() => ipc.socket().receive({ event: 'artifacts://changed', payload: { projectKey, artifactId: 'a' } }));
        await act(flush);
      }
      expect(frames('artifact_list')).toHaveLength(3);
      answer('artifact_list', { ok: true, result: [record('n'), record('a', { projectKey: '/real/p' })] });
      await act(flush);
      expect(items()).toHaveLength(2);
    } finally {
      hub.stop();
    }
  });
});
