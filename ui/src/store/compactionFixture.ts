// Compaction records as the native side answers them, for the window's tests.
import type { CompactionMaintenance, CompactionOperation, ContextTransition, MaintenanceState } from './compaction';

export const op = (over: Partial<CompactionOperation> = {}): CompactionOperation => ({
  operationId: 'op1',
  sessionId: 's1',
  instanceId: '3',
  runId: null,
  generation: 1,
  sourceSequence: 1,
  revision: 1,
  mode: 'manual',
  status: 'running',
  installation: 'pending',
  startedAt: '2026-12-19T08:00:00Z',
  observedAt: '2026-12-19T08:00:00Z',
  beforeTokens: 90000,
  afterTokens: null,
  fenced: false,
  protocolAnomaly: false,
  ...over,
});

export const record = (over: Partial<CompactionMaintenance> = {}, operation: CompactionOperation | null = null): MaintenanceState => ({
  maintenance: {
    operationId: 'op1',
    sessionId: 's1',
    revision: 3,
    requestFingerprint: 'f'.repeat(64),
    instanceId: '3',
    windowsJobName: null,
    dispatched: true,
    requestEnded: false,
    closed: false,
    recoveryPending: false,
    error: null,
    ...over,
  },
  operation,
});


/** A context transition of a record, from a 200k model to a 100k one of the same endpoint. */
export const transition = (over: Partial<ContextTransition> = {}): ContextTransition => ({
  source: { endpointId: 'e1', modelId: 'big', capacity: 200000, configFingerprint: 'a'.repeat(64) },
  target: { endpointId: 'e1', modelId: 'small', capacity: 100000, configFingerprint: 'a'.repeat(64) },
  nativeSessionId: 'native-1',
  phase: 'preparing',
  ...over,
});
