import { describe, expect, it } from 'vitest';
import { acceptExecution, acceptRevision, acceptStartup, readEnvelope, readStartup } from './order';
import type { RunEventContext, StartupEvent } from '../chat/types';

const startup = (instance_id: number, sequence: number): StartupEvent => ({
  session_id: 's',
  instance_id,
  generation: 1,
  sequence,
  status: { phase: 'connecting', failure_code: null },
});

describe('acceptStartup', () => {
  it.each([
    ['nothing held', undefined, startup(1, 0), true],
    ['later sequence', startup(1, 2), startup(1, 3), true],
    ['repeated sequence', startup(1, 3), startup(1, 3), false],
    ['older sequence', startup(1, 3), startup(1, 1), false],
    ['restarted instance starts again at 0', startup(1, 7), startup(2, 0), true],
    ['late event of the older instance', startup(2, 0), startup(1, 9), false],
  ])('%s', (_name, held, next, want) => {
    expect(acceptStartup(held, next)).toBe(want);
  });

  it('reads the snake_case payload and refuses malformed ones', () => {
    expect(readStartup({ session_id: 's', instance_id: 3, generation: 1, sequence: 0, status: { phase: 'resources', failure_code: null, nodes: 4 } }))
      .toMatchObject({ instance_id: 3, status: { phase: 'resources', nodes: 4 } });
    expect(readStartup({ sessionId: 's', instanceId: 3, sequence: 0, status: { phase: 'ready' } })).toBeNull();
    expect(readStartup({ session_id: 's', instance_id: -1, sequence: 0, status: { phase: 'ready' } })).toBeNull();
  });
});

describe('acceptRevision', () => {
  it.each([
    [undefined, 1, true],
    [3, 4, true],
    [4, 4, true],
    [5, 4, false],
  ])('held %s, next %s', (held, next, want) => {
    expect(acceptRevision(held === undefined ? undefined : { revision: held }, { revision: next })).toBe(want);
  });
});

const lease = (legId: string, instanceId = '7', runId = 'r1') => ({ runId, legId, instanceId });
const ctx = (legId: string, extra: Partial<RunEventContext> = {}, instanceId = '7'): RunEventContext => ({
  lease: lease(legId, instanceId),
  inputId: 'in1',
  resultMessageIds: ['m1'],
  ...extra,
});

describe('acceptExecution', () => {
  const legs = [
    { legId: 'L1', instanceId: 7 },
    { legId: 'L2', instanceId: 7 },
    { legId: 'L3', instanceId: 7 },
  ];
  it.each<[string, RunEventContext | null, unknown, { inputId?: string; runId?: string }, number | undefined, boolean, string?]>([
    ['first context becomes followed', null, ctx('L1'), { inputId: 'in1' }, 7, true],
    ['same lease and input', ctx('L1'), ctx('L1', { terminalEventId: 'e9' }), { inputId: 'in1' }, 7, true],
    ['lease without a leg id', null, { lease: { runId: 'r1', instanceId: '7' }, inputId: 'in1', resultMessageIds: [] }, {}, 7, false, 'incomplete'],
    ['lease with a numeric instance id', null, { ...ctx('L1'), lease: { runId: 'r1', legId: 'L1', instanceId: 7 } }, {}, 7, true],
    ['context of another instance than its event', null, ctx('L1'), {}, 8, false, 'instance'],
    ['another input than expected', null, { ...ctx('L1'), inputId: 'other' }, { inputId: 'in1' }, 7, false, 'foreign'],
    ['another run than followed', ctx('L1'), { ...ctx('L1'), lease: lease('L1', '7', 'r2') }, {}, 7, false, 'foreign'],
    ['later leg handed over from the followed leg', ctx('L1'), ctx('L2', { handoffFrom: lease('L1') }), { inputId: 'in1' }, 7, true],
    ['later leg without a hand-over', ctx('L1'), ctx('L2'), { inputId: 'in1' }, 7, false, 'stale'],
    ['later leg handed over from another leg', ctx('L1'), ctx('L3', { handoffFrom: lease('L9') }), { inputId: 'in1' }, 7, false, 'stale'],
  ])('%s', (_name, followed, raw, expect_, instance, accept, reason) => {
    const v = acceptExecution(followed, raw, expect_, instance);
    expect(v.accept).toBe(accept);
    if (!v.accept) expect(v.reason).toBe(reason);
  });

  it('takes a leg two steps on when the run shows the chain on one instance', () => {
    const v = acceptExecution(ctx('L1'), ctx('L3', { handoffFrom: lease('L2') }), {}, 7, legs);
    expect(v.accept).toBe(true);
    const moved = legs.map((l) => (l.legId === 'L2' ? { ...l, instanceId: 8 } : l));
    expect(acceptExecution(ctx('L1'), ctx('L3', { handoffFrom: lease('L2') }), {}, 7, moved).accept).toBe(false);
  });
});

describe('readEnvelope', () => {
  it.each<[string, unknown, object | null]>([
    ['compact JSON text', '{"seq":3,"connectionId":"s1","instanceId":2,"type":"content_delta","text":"hi"}', { seq: 3, connectionId: 's1', instanceId: 2, text: 'hi' }],
    ['the object itself', { seq: 0, connectionId: 's1', instanceId: 1, type: 'turn_complete' }, { seq: 0, type: 'turn_complete' }],
    ['instance id as decimal text', '{"seq":1,"connectionId":"s1","instanceId":"12","type":"thinking"}', { instanceId: 12 }],
    ['not JSON', '{"seq":', null],
    ['no type', '{"seq":1,"connectionId":"s1","instanceId":1}', null],
    ['negative seq', { seq: -1, connectionId: 's1', instanceId: 1, type: 'error' }, null],
  ])('%s', (_name, payload, want) => {
    const got = readEnvelope(payload);
    if (want === null) expect(got).toBeNull();
    else expect(got).toMatchObject(want);
  });
});
