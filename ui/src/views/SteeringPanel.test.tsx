// @vitest-environment jsdom
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { SteeringPanel, shownSteering } from './SteeringPanel';
import { QueueStripView } from './QueueStrip';
import { Composer, isSteerKey } from './Composer';
import { LegacyQuestions } from './LegacyQuestions';
import { useSteeringStore, type SteeringSnapshot } from '../store/steering';
import { useLegacyStore } from '../store/legacy';
import type { QueuedInput } from '../store/queue';
import { flush, useFakeIpc } from '../test-socket';
import { useTestRoot } from '../test-root';

const input = (id: string, over: Partial<QueuedInput> = {}, runId = 'r1'): QueuedInput => ({
  sequence: 1,
  revision: 2,
  status: 'pending',
  runId,
  dispatched: false,
  draft: { inputId: id, sessionId: 's1', content: `引导 ${id}`, blocks: null, config: { projectPath: '/p', endpointId: 'e', modelId: 'm', auto: false, fingerprint: 'f' } },
  createdAt: '2026-12-19 07:00:00',
  unsettled: true,
  reviewed: false,
  ...over,
});
const snap = (runId: string, phase: string, inputs: QueuedInput[]): SteeringSnapshot => ({
  run: { runId, sessionId: 's1', inputId: `in-${runId}`, origin: 'local_ui', phase, revision: 5, recoveryPending: false, retryOffer: false },
  inputs,
});

const steering0 = useSteeringStore.getState();
const legacy0 = useLegacyStore.getState();

describe('what the steering panel shows', () => {
  it('shows the running turn whole, and of ended turns only what is still to review', () => {
    const runs = {
      old: snap('old', 'closed', [
        input('d', { status: 'delivered', unsettled: false, dispatched: true }, 'old'),
        input('u', { status: 'delivery_unknown', dispatched: true }, 'old'),
        input('c', { status: 'cancelled', reviewed: true, unsettled: false }, 'old'),
      ]),
      done: snap('done', 'closed', [input('x', { status: 'delivered', unsettled: false, dispatched: true }, 'done')]),
      r1: snap('r1', 'running', [input('a', { status: 'delivered', dispatched: true }), input('b')]),
      other: { ...snap('other', 'running', [input('o', {}, 'other')]), run: { ...snap('other', 'running', []).run, sessionId: 's2' } },
    };
    const groups = shownSteering(runs, 's1', 'r1');
    expect(groups.map((g) => [g.snap.run.runId, g.inputs.map((i) => i.draft.inputId)])).toEqual([
      ['r1', ['a', 'b']],
      ['old', ['u']],
    ]);
  });
});

describe('the steering panel', () => {
  const ipc = useFakeIpc(() => useSteeringStore.setState(steering0, true));
  const t = useTestRoot();
  const rows = () => [...t.host.querySelectorAll<HTMLElement>('[data-testid="steering-row"]')];

  it('withdraws an input not handed over yet, and marks one of an ended turn reviewed', async () => {
    useSteeringStore.setState({
      runs: {
        r1: snap('r1', 'running', [input('a', { status: 'dispatching', dispatched: true }), input('b')]),
        old: snap('old', 'closed', [input('u', { status: 'delivery_unknown', dispatched: true }, 'old')]),
      },
      asked: { r1: 's1', old: 's1' },
    });
    t.render(<SteeringPanel sessionId="s1" currentRunId="r1" />);
    await flush();
    // The panel reads the runs still to review when it opens.
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'chat_steering_unresolved', args: { session_id: 's1' } });
    await act(async () => ipc.answerLast({ ok: true, result: [] }));
    expect(rows().map((r) => [r.dataset.input, r.querySelector('.queue-chip')?.textContent, [...r.querySelectorAll('button')].map((b) => b.dataset.testid)])).toEqual([
      ['a', '交付中', []],
      ['b', '待交付', ['steering-cancel']],
      ['u', '交付不明', ['steering-review']],
    ]);
    expect(t.host.textContent).toContain('上一回合的引导需要核对');
    act(() => rows()[1].querySelector<HTMLButtonElement>('button')!.click());
    await flush();
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'chat_steering_cancel', args: { session_id: 's1', run_id: 'r1', input_id: 'b', revision: 2 } });
    await act(async () =>
      ipc.answerLast({ ok: true, result: snap('r1', 'running', [input('a', { status: 'dispatching', dispatched: true }), input('b', { status: 'cancelled', revision: 3, reviewed: true })]) }),
    );
    expect(rows()[1].querySelector('.queue-chip')?.textContent).toBe('已取消');
    act(() => rows()[2].querySelector<HTMLButtonElement>('button')!.click());
    await flush();
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'chat_steering_review', args: { session_id: 's1', run_id: 'old', input_id: 'u', revision: 2 } });
    await act(async () => ipc.answerLast({ ok: true, result: snap('old', 'closed', [input('u', { status: 'delivery_unknown', dispatched: true, reviewed: true, revision: 3 }, 'old')]) }));
    expect(rows().map((r) => r.dataset.input)).toEqual(['a', 'b']);
  });

  it('shows a refusal as its sentence', async () => {
    t.render(<SteeringPanel sessionId="s1" currentRunId={null} />);
    await flush();
    await act(async () => ipc.answerLast({ ok: false, error: 'STEER_QUERY_FAILED: 无法读取待核对引导' }));
    expect(t.host.querySelector('[data-testid="steering-error"]')?.textContent).toBe('无法读取待核对引导');
  });
});

describe('steering from the composer and the queue', () => {
  const t = useTestRoot();
  const ipc = useFakeIpc(() => useSteeringStore.setState(steering0, true));
  const box = () => t.host.querySelector<HTMLTextAreaElement>('[data-testid="composer-input"]')!;
  const type = (value: string) =>
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(box(), value);
      box().dispatchEvent(new Event('input', { bubbles: true }));
    });
  const press = (ctrlKey: boolean) => act(() => void box().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey, bubbles: true, cancelable: true })));

  it.each([
    ['Ctrl+Enter', { ctrlKey: true }, true],
    ['Ctrl+Enter while an input method composes', { ctrlKey: true, nativeEvent: { isComposing: true } }, false],
    ['Ctrl+Shift+Enter', { ctrlKey: true, shiftKey: true }, false],
    ['plain Enter', {}, false],
  ])('the steering key: %s', (_name, over, want) => {
    expect(isSteerKey({ key: 'Enter', shiftKey: false, altKey: false, ctrlKey: false, metaKey: false, ...over })).toBe(want);
  });

  it('sends into the turn with Ctrl+Enter only while the turn takes input, and keeps a refused text', async () => {
    const sent: string[] = [];
    const steered: string[] = [];
    let answer: (taken: boolean) => void = () => undefined;
    const props = {
      busy: true,
      stopping: false,
      onSubmit: async (text: string) => (sent.push(text), true),
      onStop: () => undefined,
      onSteer: (text: string) => new Promise<boolean>((r) => (steered.push(text), (answer = r))),
    };
    t.render(<Composer {...props} steerable={false} />);
    expect(t.host.querySelector('[data-testid="steer"]')).toBeNull();
    type('往左');
    press(true);
    expect(steered).toEqual([]);
    t.render(<Composer {...props} steerable />);
    expect(t.host.querySelector('[data-testid="steer"]')?.textContent).toBe('引导');
    press(true);
    expect(steered).toEqual(['往左']);
    await act(async () => answer(false));
    // Refused: the text is back in the box, nothing went to the queue.
    expect(box().value).toBe('往左');
    expect(sent).toEqual([]);
    act(() => t.host.querySelector<HTMLButtonElement>('[data-testid="steer"]')!.click());
    await act(async () => answer(true));
    expect(steered).toEqual(['往左', '往左']);
    expect(box().value).toBe('');
    // Plain Enter still queues.
    type('之后再做');
    press(false);
    await flush();
    expect(sent).toEqual(['之后再做']);
  });

  it('offers to steer a pending queued input only into a turn that takes input', async () => {
    const q = { sessionId: 's1', revision: 4, paused: false, pauseReason: null, inputs: [input('q1', { runId: null, revision: 6 }), input('q2', { status: 'dispatching', runId: null })] };
    t.render(<QueueStripView sessionId="s1" snapshot={q} error={undefined} currentSelection={async () => null} />);
    expect(t.host.querySelector('[data-testid="queue-steer"]')).toBeNull();
    t.render(<QueueStripView sessionId="s1" snapshot={q} error={undefined} currentSelection={async () => null} steerRun="r1" />);
    const buttons = t.host.querySelectorAll<HTMLButtonElement>('[data-testid="queue-steer"]');
    expect(buttons).toHaveLength(1);
    act(() => buttons[0].click());
    await flush();
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'chat_steer_queued', args: { session_id: 's1', expected_run_id: 'r1', input_id: 'q1', revision: 6 } });
  });
});

describe('the older questions', () => {
  const ipc = useFakeIpc(() => useLegacyStore.setState(legacy0, true));
  const t = useTestRoot();
  const run = (phase: string, state = 'pending') => ({
    runId: 'r1',
    sessionId: 's1',
    inputId: 'i1',
    origin: 'local_ui',
    phase,
    revision: 2,
    legacyFollowup: { callId: 'c1', text: '继续哪一步？', options: ['测试', { id: 'doc', label: '文档', description: '补全说明' }, 3], revision: 4, state, answerRunId: null },
  });
  const button = (id: string) => t.host.querySelector<HTMLButtonElement>(`[data-testid="${id}"]`)!;
  // The card loads with the first question.
  const cardLoaded = () =>
    act(async () => {
      await import('./LegacyQuestionCard');
      await flush();
    });

  it('reads them when no turn runs, and answers only a waiting question of an ended turn', async () => {
    t.render(<LegacyQuestions sessionId="s1" projectPath="/p" busy />);
    await flush();
    expect(ipc.socket().frames()).toEqual([]);
    t.render(<LegacyQuestions sessionId="s1" projectPath="/p" busy={false} />);
    await flush();
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'chat_legacy_questions', args: { session_id: 's1' } });
    await act(async () => ipc.answerLast({ ok: true, result: [run('running')] }));
    await cardLoaded();
    expect(t.host.querySelector('.question-text')?.textContent).toBe('继续哪一步？');
    expect([...t.host.querySelectorAll('.question-choice')].map((c) => c.textContent)).toEqual(['测试', '文档补全说明']);
    expect(button('legacy-answer').disabled).toBe(true);
    expect(button('legacy-cancel').disabled).toBe(true);
  });

  it('answers with the chosen label', async () => {
    t.render(<LegacyQuestions sessionId="s1" projectPath="/p" busy={false} />);
    await flush();
    await act(async () => ipc.answerLast({ ok: true, result: [run('closed')] }));
    await cardLoaded();
    expect(button('legacy-answer').disabled).toBe(true);
    act(() => t.host.querySelectorAll<HTMLInputElement>('[data-testid="legacy-choice"]')[1].click());
    expect(button('legacy-answer').disabled).toBe(false);
    act(() => button('legacy-answer').click());
    await flush();
    expect(ipc.socket().lastFrame()).toMatchObject({ cmd: 'chat_save_message', args: { message: { role: 'user', content: '文档' } } });
  });
});
