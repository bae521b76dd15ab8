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

  it('drafts a skill from a result, edits it, and publishes the reviewed revision only after the confirmation', async () => {
    const type = (id: string, value: string) => {
      const input = t.host.querySelector(`[data-testid="${id}"]`) as HTMLInputElement | HTMLTextAreaElement;
      const proto = input instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
      act(() => {
        Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(input, value);
        input.dispatchEvent(new Event('input', { bubbles: true }));
      });
    };
    const click = (id: string) => act(() => (t.host.querySelector(`[data-testid="${id}"]`) as HTMLButtonElement).click());
    const draft = record('d', {
      role: 'skill_draft',
      title: 'Skill 草稿：plan-writer',
      relativePath: '.corvane/artifacts/skill-drafts/plan-writer/SKILL.md',
    });
    await show();
    answer('artifact_list', { ok: true, result: [record('a'), draft] });
    await act(flush);
    // Only a result can be drafted from.
    expect(items().map((li) => li.querySelector('[data-testid="results-draft-start"]') !== null)).toEqual([true, false]);
    act(() => (items()[0].querySelector('[data-testid="results-draft-start"]') as HTMLButtonElement).click());
    type('results-draft-name', 'Plan');
    type('results-draft-description', '写计划');
    click('results-draft-submit');
    await act(flush);
    expect(frames('skill_draft_create').map((f) => f.args)).toEqual([
      { session_id: 's1', source_artifact_id: 'a', name: 'Plan', description: '写计划' },
    ]);
    const nameRule = 'Skill 名称只能包含小写字母、数字和连字符，且不能以连字符开头或结尾';
    answer('skill_draft_create', { ok: false, error: nameRule });
    await act(flush);
    expect(t.host.querySelector('[data-testid="results-draft-error"]')?.textContent).toBe(nameRule);
    type('results-draft-name', 'plan-writer');
    click('results-draft-submit');
    await act(flush);
    answer('skill_draft_create', { ok: true, result: draft });
    await act(flush);
    expect(t.host.querySelector('[data-testid="results-draft-form"]')).toBeNull();
    // The new draft is shown with the revision of the text read.
    expect(frames('artifact_open').at(-1)!.args).toEqual({ session_id: 's1', artifact_id: 'd' });
    answer('artifact_open', { ok: true, result: draft });
    await act(flush);
    answer('project_file_read', {
      ok: true,
      result: { entry: {}, content: '---\nname: plan-writer\n---\n\n# plan-writer\n', revision: 'rev-1', tooLarge: false, binary: false },
    });
    await act(flush);
    // The manifest is shown as text: as Markdown its closing line would make it a heading.
    expect(t.host.querySelector('[data-testid="results-shown-frontmatter"]')?.textContent).toBe('---\nname: plan-writer\n---');
    expect([...t.host.querySelectorAll('[data-testid="results-shown-text"] h1, [data-testid="results-shown-text"] h2')].map((e) => e.textContent)).toEqual([
      'plan-writer',
    ]);

    click('results-draft-edit');
    type('results-draft-editor', '---\nname: plan-writer\n---\nedited\n');
    click('results-draft-save');
    await act(flush);
    expect(frames('project_file_save_checked').map((f) => f.args)).toEqual([
      {
        request: {
          projectRoot: '/w/p',
          path: '.corvane/artifacts/skill-drafts/plan-writer/SKILL.md',
          content: '---\nname: plan-writer\n---\nedited\n',
          expectedRevision: 'rev-1',
        },
      },
    ]);
    answer('project_file_save_checked', { ok: true, result: { status: 'saved', entry: null, revision: 'rev-2' } });
    await act(flush);

    const dialog = () => t.host.querySelector('[data-testid="confirm-dialog"]');
    // Cancelled: nothing is sent.
    click('results-draft-publish');
    expect(dialog()?.textContent).toContain('发布后本项目的会话会重新加载');
    click('confirm-cancel');
    await act(flush);
    expect(dialog()).toBeNull();
    expect(frames('skill_draft_publish')).toEqual([]);

    click('results-draft-publish');
    click('confirm-ok');
    await act(flush);
    expect(dialog()).toBeNull();
    expect(frames('skill_draft_publish').map((f) => f.args)).toEqual([
      { session_id: 's1', artifact_id: 'd', expected_revision: 'rev-2', confirmed: true },
    ]);
    const changed = 'Skill 草稿已在审阅后发生变化，请重新保存并确认';
    answer('skill_draft_publish', { ok: false, error: changed });
    await act(flush);
    expect(t.host.querySelector('[data-testid="results-draft-actions-error"]')?.textContent).toBe(changed);

    click('results-draft-publish');
    click('confirm-ok');
    await act(flush);
    const skill = { name: 'plan-writer', description: '写计划', relativePath: '.agents/skills/plan-writer/SKILL.md' };
    answer('skill_draft_publish', {
      ok: true,
      result: {
        published: skill,
        projectSkills: [skill],
        discoveryError: null,
        requestedGeneration: 3,
        runtimeReload: { desiredGeneration: 3, appliedGeneration: 2, status: 'pending', lastError: null },
      },
    });
    await act(flush);
    expect(t.host.querySelector('[data-testid="results-draft-published"]')?.textContent).toContain('.agents/skills/plan-writer/SKILL.md');
    expect(t.host.querySelector('[data-testid="results-draft-actions-error"]')).toBeNull();
  });
});
