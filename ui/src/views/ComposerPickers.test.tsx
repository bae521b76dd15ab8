// @vitest-environment jsdom
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Composer } from './Composer';
import { useFakeIpc, type Reply } from '../test-socket';
import { PICKER_DELAY_MS, useFilePickerStore } from '../store/filePicker';
import { useSkillPickerStore } from '../store/skillPicker';
import { useComposerFilesStore } from '../store/composerFiles';
import { useDraftsStore } from '../store/drafts';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const stores = [useFilePickerStore, useSkillPickerStore, useComposerFilesStore, useDraftsStore] as const;
const initial = stores.map((s) => s.getState());

let host: HTMLDivElement;
let root: Root;
const onStop = vi.fn();
const onSubmit = vi.fn(async () => true);

describe('the composer with its pickers open', () => {
  const ipc = useFakeIpc(() => {
    useFilePickerStore.getState().close();
    stores.forEach((s, i) => (s as { setState: (v: unknown, r: true) => void }).setState(initial[i], true));
  });
  const frames = (cmd: string) => ipc.socket().frames().filter((f) => f.cmd === cmd);
  const answer = async (cmd: string, reply: Reply) => {
    const f = frames(cmd);
    await act(async () => ipc.socket().receive({ id: f[f.length - 1].id, ...reply }));
  };

  beforeEach(() => {
    onStop.mockClear();
    onSubmit.mockClear();
    host = document.createElement('div');
    document.body.appendChild(host);
    root = createRoot(host);
    act(() => root.render(<Composer busy stopping={false} onSubmit={onSubmit} onStop={onStop} projectPath="/p" />));
    act(() => input().focus());
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
  });

  const input = () => host.querySelector<HTMLTextAreaElement>('[data-testid="composer-input"]')!;
  const picker = () => host.querySelector('[data-testid="composer-picker"]');
  const items = () => [...host.querySelectorAll<HTMLElement>('[data-testid="picker-item"]')].map((e) => e.dataset.path ?? e.dataset.skill ?? e.dataset.kind);
  const type = (value: string) =>
    act(() => {
      const el = input();
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(el, value);
      el.setSelectionRange(value.length, value.length);
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });
  const press = (key: string, init: KeyboardEventInit = {}) =>
    act(() => {
      input().dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init }));
    });
  const pause = () => act(async () => new Promise((r) => setTimeout(r, PICKER_DELAY_MS + 20)));
  const file = (path: string) => ({ path, name: path.slice(path.lastIndexOf('/') + 1) });
  const found = (paths: string[]) => ({ filenameMatches: paths.map(file), filenameMatchCount: paths.length, contentGroups: [], contentMatchCount: 0, truncated: false });

  it('Esc closes the list without stopping the turn; the next Esc stops it', async () => {
    type('@');
    await pause();
    await answer('project_file_list', { ok: true, result: [] });
    expect(picker()?.textContent).toContain('没有匹配的文件');
    press('Escape');
    expect(picker()).toBeNull();
    expect(onStop).not.toHaveBeenCalled();
    press('Escape');
    expect(onStop).toHaveBeenCalledTimes(1);
  });

  it('the arrows move, Enter picks the file instead of sending, and the "@" word leaves the text', async () => {
    type('看 @ma');
    await pause();
    expect(frames('project_file_search')[0].args.request).toMatchObject({ query: 'ma', contentLimit: 0, includeHidden: false, filenameLimit: 12 });
    await answer('project_file_search', { ok: true, result: found(['src/main.ts', 'docs/manual.md']) });
    expect(items()).toEqual(['src/main.ts', 'docs/manual.md']);
    press('ArrowDown');
    press('ArrowDown');
    press('ArrowDown');
    expect(host.querySelector('[aria-selected="true"]')?.getAttribute('data-path')).toBe('docs/manual.md');
    // An input method's Enter only ends its composition.
    press('Enter', { isComposing: true });
    expect(frames('project_file_build_chat_reference')).toHaveLength(0);
    press('Enter');
    expect(onSubmit).not.toHaveBeenCalled();
    expect(frames('project_file_build_chat_reference').map((f) => f.args)).toEqual([{ project_root: '/p', path: 'docs/manual.md' }]);
    await answer('project_file_build_chat_reference', { ok: true, result: { type: 'projectFile', projectRoot: '/p', path: 'docs/manual.md', name: 'manual.md' } });
    expect(input().value).toBe('看 ');
    expect(picker()).toBeNull();
    expect(host.querySelector('[data-testid="composer-file"]')?.getAttribute('data-path')).toBe('docs/manual.md');
  });

  it('a name that is not UTF-8 is picked by its rawPath, from a search and from the plain listing', async () => {
    type('@n');
    await pause();
    const bad = { path: 'n\uFFFD.md', rawPath: 'bv8ubWQ=', name: 'n\uFFFD.md' };
    await answer('project_file_search', { ok: true, result: { ...found(['note.md']), filenameMatches: [bad, file('note.md')], filenameMatchCount: 2 } });
    press('Enter');
    type('@');
    await pause();
    const listed = { path: 'l\uFFFD.md', rawPath: 'bP8ubWQ=', name: 'l\uFFFD.md', kind: 'text', sizeBytes: 1, modifiedAt: null, language: null, writable: true, children: null };
    await answer('project_file_list', { ok: true, result: [listed] });
    press('Enter');
    type('@note');
    await pause();
    await answer('project_file_search', { ok: true, result: found(['note.md']) });
    press('Enter');
    expect(frames('project_file_build_chat_reference').map((f) => f.args)).toEqual([
      { project_root: '/p', path: 'n\uFFFD.md', raw_path: 'bv8ubWQ=' },
      { project_root: '/p', path: 'l\uFFFD.md', raw_path: 'bP8ubWQ=' },
      { project_root: '/p', path: 'note.md' },
    ]);
  });

  it('the letters of an input method composition are no query; what it commits is', async () => {
    type('@');
    await pause();
    const ime = (type: string) => act(() => void input().dispatchEvent(new CompositionEvent(type, { bubbles: true })));
    ime('compositionstart');
    type('@zhinan');
    await pause();
    expect(frames('project_file_search')).toHaveLength(0);
    type('@指南');
    ime('compositionend');
    await pause();
    expect(frames('project_file_search').map((f) => (f.args.request as { query: string }).query)).toEqual(['指南']);
  });

  it('Enter before the list has come waits for it instead of sending the word', async () => {
    type('@ma');
    press('Enter');
    expect(onSubmit).not.toHaveBeenCalled();
  });

  it('"/" lists the skills; Tab picks one as a skill chip', async () => {
    type('/');
    await act(async () => {});
    expect(frames('project_skill_list').map((f) => f.args)).toEqual([{ project_root: '/p' }]);
    await answer('project_skill_list', { ok: true, result: [{ name: 'review', description: '审阅', relativePath: '.claude/skills/review/SKILL.md' }, { name: 'deploy', description: '发布', relativePath: '.claude/skills/deploy/SKILL.md' }] });
    // The installed, enabled skills of the extension registry join the project's.
    await answer('extension_state', { ok: true, result: { resources: [{ id: 'audit', kind: 'skill', name: 'audit', description: '审计', status: 'enabled' }], mcpServers: [], loadErrors: [], runtimeReload: null } });
    expect(items()).toEqual(['audit', 'deploy', 'review']);
    type('/rev');
    expect(items()).toEqual(['review']);
    press('Tab');
    expect(input().value).toBe('');
    const chip = host.querySelector<HTMLElement>('[data-testid="composer-file"]');
    expect(chip?.dataset).toMatchObject({ type: 'skill', path: 'review' });
    // A name no skill has leaves the list out of the way, and Enter sends as usual.
    type('/nothing');
    await act(async () => {});
    // The list is read again on each opening.
    expect(frames('project_skill_list')).toHaveLength(2);
    await answer('project_skill_list', { ok: true, result: [] });
    await answer('extension_state', { ok: true, result: { resources: [], mcpServers: [], loadErrors: [], runtimeReload: null } });
    expect(picker()).toBeNull();
    press('Enter');
    await act(async () => {});
    expect(onSubmit.mock.calls).toEqual([['/review /nothing']]);
  });

  it('an expert\'s composer lists only the skills the expert chose', async () => {
    act(() => root.render(<Composer busy stopping={false} onSubmit={onSubmit} onStop={onStop} projectPath="/p" expertSkillIds={['res-1']} />));
    act(() => input().focus());
    type('/');
    await act(async () => {});
    expect(frames('project_skill_list')).toEqual([]);
    await answer('expert_catalog', {
      ok: true,
      result: { skills: [{ id: 'res-1', name: 'review', description: '审阅' }, { id: 'res-2', name: 'deploy', description: '发布' }], mcps: [] },
    });
    expect(items()).toEqual(['review']);
    // A name the expert did not choose finds nothing: the list gets out of the way.
    type('/deploy');
    await act(async () => {});
    await answer('expert_catalog', {
      ok: true,
      result: { skills: [{ id: 'res-1', name: 'review', description: '审阅' }, { id: 'res-2', name: 'deploy', description: '发布' }], mcps: [] },
    });
    expect(picker()).toBeNull();
  });

  it('a refusal of the skill list shows as its text', async () => {
    type('/');
    await act(async () => {});
    await answer('project_skill_list', { ok: false, error: '当前项目路径无效' });
    expect(host.querySelector('[data-testid="composer-picker-error"]')?.textContent).toBe('当前项目路径无效');
  });
});
