import { afterEach, describe, expect, it, vi } from 'vitest';
import { flush, useFakeIpc } from '../test-socket';
import { checkRule, makeRule, readStored, syncArgs, SYNC_DELAY_MS, usePermissionRulesStore } from './permissionRules';

describe('permission rules as stored and as pushed', () => {
  it('reads what local storage holds, dropping what it cannot use', () => {
    const cases: [string | null, unknown][] = [
      [null, { globalAllow: false, categories: [], rules: [] }],
      ['not json', { globalAllow: false, categories: [], rules: [] }],
      ['[1]', { globalAllow: false, categories: [], rules: [] }],
      [
        JSON.stringify({
          globalAllow: true,
          categories: ['read', 'nope', 'read'],
          rules: [{ id: 'a', toolName: 'write', pattern: '/p/*', createdAt: 't' }, { id: 'b', toolName: '' }, { id: 'c', toolName: 'bash', pattern: '' }],
        }),
        {
          globalAllow: true,
          categories: ['read'],
          rules: [
            { id: 'a', toolName: 'write', pattern: '/p/*', createdAt: 't' },
            { id: 'c', toolName: 'bash', pattern: null, createdAt: '' },
          ],
        },
      ],
    ];
    for (const [text, want] of cases) expect(readStored(text), String(text)).toEqual(want);
  });

  it('pushes the user rules first, then one rule per tool of each category', () => {
    const args = syncArgs({ globalAllow: false, categories: ['execute', 'fetch'], rules: [{ id: 'u', toolName: 'read', pattern: null, createdAt: 'x' }] });
    expect(args).toEqual({
      global_allow: false,
      rules: [
        { id: 'u', toolName: 'read', pattern: null, createdAt: 'x' },
        { id: 'cat-execute-bash', toolName: 'bash', pattern: null, createdAt: '' },
        { id: 'cat-fetch-webfetch', toolName: 'webfetch', pattern: null, createdAt: '' },
        { id: 'cat-fetch-websearch', toolName: 'websearch', pattern: null, createdAt: '' },
      ],
    });
  });

  it('checks a typed rule and stores its tool name lower-cased', () => {
    const cases: [string, string, string | null][] = [
      ['Write', '', null],
      ['', '', '请填写工具名'],
      ['web fetch', '', '工具名不能包含空白'],
      ['write', 'src/*.ts', '路径模式要匹配完整的绝对路径：以 / 或 * 开头'],
      ['write', '/home/me/*.ts', null],
      ['write', '*.env', null],
    ];
    for (const [tool, pattern, problem] of cases) expect(checkRule({ toolName: tool, pattern }), `${tool} ${pattern}`).toBe(problem);
    expect(makeRule({ toolName: ' Write ', pattern: ' ' }, 'id', new Date(0))).toEqual({ id: 'id', toolName: 'write', pattern: null, createdAt: '1970-01-01T00:00:00.000Z' });
  });
});

describe('pushing the rules', () => {
  const initial = usePermissionRulesStore.getState();
  const ipc = useFakeIpc(() => usePermissionRulesStore.setState(initial, true));
  afterEach(() => vi.useRealTimers());

  it('pushes one second after start and after every change, in order', async () => {
    vi.useFakeTimers();
    const st = usePermissionRulesStore.getState();
    st.start();
    await flush();
    const pushes = () => ipc.socket().frames().filter((f) => f.cmd === 'chat_sync_permission_rules');
    expect(pushes()).toHaveLength(0);
    vi.advanceTimersByTime(SYNC_DELAY_MS);
    await flush();
    expect(pushes()).toHaveLength(1);
    expect(pushes()[0].args).toEqual({ global_allow: false, rules: [] });
    ipc.socket().receive({ id: pushes()[0].id, ok: true, result: null });
    await flush();
    expect(usePermissionRulesStore.getState().syncedAt).not.toBeNull();

    expect(usePermissionRulesStore.getState().addRule({ toolName: 'Write', pattern: '' })).toBeNull();
    usePermissionRulesStore.getState().setGlobalAllow(true);
    await flush();
    // The second push waits for the first: the last change is the one in force.
    expect(pushes()).toHaveLength(2);
    expect((pushes()[1].args.rules as { toolName: string }[]).map((r) => r.toolName)).toEqual(['write']);
    ipc.socket().receive({ id: pushes()[1].id, ok: false, error: 'invalid args `rules` for command `chat_sync_permission_rules`: bad' });
    await flush();
    expect(pushes()).toHaveLength(3);
    expect(pushes()[2].args.global_allow).toBe(true);
    expect(usePermissionRulesStore.getState().syncError).toContain('invalid args');
    expect(usePermissionRulesStore.getState().addRule({ toolName: '', pattern: '' })).toBe('请填写工具名');
  });
});
