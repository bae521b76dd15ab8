// The global runtime-reload status in the settings: whether every session took the latest
// configuration, or which way to go when some did not (each failed session is retried in its
// own chat). Read while the settings are open, and again after every session's switch.
import { useEffect, useState } from 'react';
import { invoke, listen } from '../ipc';
import { shownError } from '../chat/errors';

export interface ReloadSummary {
  desiredGeneration: number;
  appliedGeneration: number;
  status: string;
  lastError: string | null;
}

const POLL_MS = 1500;
const DEGRADED_TEXT = '部分会话配置更新失败，请在对应会话重试';

export function readSummary(v: unknown): ReloadSummary | null {
  if (!v || typeof v !== 'object') return null;
  const r = v as Record<string, unknown>;
  const count = (x: unknown) => typeof x === 'number' && Number.isInteger(x) && x >= 0;
  if (!count(r.desiredGeneration) || !count(r.appliedGeneration) || typeof r.status !== 'string') return null;
  return {
    desiredGeneration: r.desiredGeneration as number,
    appliedGeneration: r.appliedGeneration as number,
    status: r.status,
    lastError: typeof r.lastError === 'string' ? r.lastError : null,
  };
}

export function summaryText(s: ReloadSummary): string {
  switch (s.status) {
    case 'applied':
      return '所有会话已使用最新配置';
    case 'degraded':
    case 'failed':
      return s.lastError ? shownError(s.lastError) : DEGRADED_TEXT;
    default:
      return '正在更新会话配置…';
  }
}

export function ReloadSummaryPanel({ summary }: { summary: ReloadSummary | null }) {
  if (!summary) return null;
  const bad = summary.status === 'degraded' || summary.status === 'failed';
  return (
    <p
      className={bad ? 'notice reload-summary' : 'settings-status reload-summary'}
      data-testid="reload-summary"
      data-status={summary.status}
      role={bad ? 'alert' : undefined}
    >
      {summaryText(summary)}
    </p>
  );
}

export function ReloadSummaryView() {
  const [summary, setSummary] = useState<ReloadSummary | null>(null);
  useEffect(() => {
    let stop = false;
    const read = async () => {
      try {
        const s = readSummary(await invoke('runtime_reload_summary', {}));
        if (!stop && s) setSummary(s);
      } catch {
        // The next read asks again.
      }
    };
    void read();
    const t = setInterval(() => void read(), POLL_MS);
    let unlisten: (() => void) | null = null;
    void listen('chat://runtime-reload', () => void read()).then((u) => (stop ? u() : (unlisten = u)));
    return () => {
      stop = true;
      clearInterval(t);
      if (unlisten) unlisten();
    };
  }, []);
  return <ReloadSummaryPanel summary={summary} />;
}
