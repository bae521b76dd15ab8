// Records the native side sends and takes on the chat road, as they travel (camelCase).

export interface Project {
  path: string;
  name: string;
  lastOpenedAt: string;
  metadata: string | null;
  pinned: boolean;
  pinnedAt: string | null;
}

export interface Session {
  id: string;
  title: string;
  projectPath: string | null;
  model: string | null;
  createdAt: string;
  updatedAt: string;
  pinned: boolean;
  pinnedAt: string | null;
  archivedAt: string | null;
}

export interface SessionPage {
  sessions: Session[];
  total: number;
  offset: number;
  limit: number;
}

export interface TokenUsage {
  inputTokens: number;
  outputTokens: number;
  cacheTokens: number | null;
}

export type MessageTiming = Record<string, number | boolean | null>;

export interface Message {
  id: string;
  sessionId: string;
  role: string;
  content: string;
  tokensUsed: number;
  createdAt: string;
  model: string | null;
  durationMs: number | null;
  timing: MessageTiming | null;
  usage: TokenUsage | null;
  blocks: unknown;
  /** The window's own mark, never stored: a paired device's turn, shown here only while the page lives. */
  remote?: boolean;
}

/** A message with every key written, as the native side stores it: what is not given is null. */
export function newMessage(m: Pick<Message, 'id' | 'sessionId' | 'role' | 'content'> & Partial<Message>): Message {
  return { tokensUsed: 0, createdAt: new Date().toISOString(), model: null, durationMs: null, timing: null, usage: null, blocks: null, ...m };
}

/** The run and leg a window holds; the instance id travels as decimal text here. */
export interface RunLease {
  runId: string;
  legId: string;
  instanceId: string;
}

export interface RunEventContext {
  lease: RunLease;
  inputId: string;
  resultMessageIds: string[];
  terminalEventId?: string | null;
  handoffFrom?: RunLease | null;
  stepOffset?: number;
  continuesRun?: boolean;
}

export interface RunLeg {
  legId: string;
  instanceId: string | number;
  [key: string]: unknown;
}

export interface RunCheckpoint {
  runId: string;
  sessionId: string;
  inputId: string;
  phase: 'preparing' | 'running' | 'awaiting_retry' | 'finalizing' | 'closed' | string;
  revision: number;
  origin?: string;
  modelId?: string | null;
  legs?: RunLeg[];
  recoveryPending?: boolean;
  retryOffer?: boolean;
  incompleteReason?: string | null;
  terminal?: { eventId?: string; reason?: string } | null;
  [key: string]: unknown;
}

export interface ExecutionView {
  run: RunCheckpoint;
  execution: RunEventContext | null;
  runtimeActive: boolean;
  /** Only when asked for (`with_events`): what the native side holds of the run's events. */
  turnEvents?: TurnEvents | null;
}

/**
 * The events pushed for a run, as the native side kept them: while the turn runs, else the
 * copy stored with the run. `complete` is false when the oldest ones are gone (a long turn).
 */
export interface TurnEvents {
  events: string[];
  complete: boolean;
  /** When the turn started, in Unix milliseconds. */
  startedAtMs: number;
  /** The turn runs now; false: the copy stored with the run, and no more comes. */
  live: boolean;
}

export interface PlanEntry {
  content: string;
  priority: string;
  status: string;
}

/** One `acp://event` payload after parsing: the envelope and the event's own members. */
export interface AcpEnvelope {
  seq: number;
  connectionId: string;
  instanceId: number;
  inputId?: string;
  execution?: RunEventContext | null;
  /** REMOTE_ORIGIN for a turn a paired remote device started; absent for the window's own. */
  origin?: string;
  type: string;
  [key: string]: unknown;
}

/** The origin of a remote device's turn in its events. */
export const REMOTE_ORIGIN = 'gateway';

export interface StartupStatus {
  entries?: unknown;
  failure_code: string | null;
  metadata_reads?: unknown;
  nodes?: unknown;
  phase: 'connecting' | 'resources' | 'restoring' | 'ready' | 'failed' | string;
}

export interface StartupEvent {
  session_id: string;
  instance_id: number;
  generation: number;
  sequence: number;
  status: StartupStatus;
}

export interface ReloadState {
  generation: number;
  status: 'waitingForTurn' | 'pending' | 'switching' | 'failed' | 'ready' | string;
  error: string | null;
}

export interface SidecarStatus {
  state: 'checking' | 'downloading' | 'extracting' | 'ready' | 'error' | string;
  currentPackage?: string;
  packageIndex?: number;
  totalPackages?: number;
  progress?: number;
  downloadedBytes?: number;
  totalBytes?: number;
  speed?: number;
  error?: string;
  errorCode?: string;
}

export interface SessionFeatures {
  queue: boolean;
  manualCompaction: boolean;
  steering: boolean;
}
