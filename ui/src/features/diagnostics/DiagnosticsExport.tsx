// The diagnostics export in the settings' "关于" section: one button that asks the native side
// to write the redacted archive (it opens the folder itself), a busy state while it runs (up
// to about 5.5 s plus writing), then the saved path with the warnings one per line in the
// order they came, or the error text as it came.
import { useState } from 'react';
import { invoke } from '../../ipc';

export const EXPORT_COMMAND = 'export_diagnostics';

export interface DiagnosticsExportResult {
  zipPath: string;
  fileCount: number;
  sizeBytes: number;
  warnings: string[];
}

export type ExportState =
  | { kind: 'idle' }
  | { kind: 'busy' }
  | { kind: 'done'; result: DiagnosticsExportResult }
  | { kind: 'failed'; error: string };

/** One export through `call`; never rejects. */
export async function runDiagnosticsExport(
  call: (cmd: string) => Promise<DiagnosticsExportResult>,
): Promise<ExportState> {
  try {
    return { kind: 'done', result: await call(EXPORT_COMMAND) };
  } catch (e) {
    return { kind: 'failed', error: typeof e === 'string' ? e : String(e) };
  }
}

export function DiagnosticsExportPanel({ state, onExport }: { state: ExportState; onExport: () => void }) {
  const busy = state.kind === 'busy';
  return (
    <div className="diagnostics-export" data-testid="diagnostics-export" data-state={state.kind}>
      <button type="button" data-testid="diagnostics-export-button" disabled={busy} onClick={onExport}>
        导出诊断包
      </button>
      {busy && <p data-testid="diagnostics-export-busy">正在导出诊断包…</p>}
      {state.kind === 'done' && (
        <div data-testid="diagnostics-export-result">
          <p data-testid="diagnostics-export-path">诊断包已保存：{state.result.zipPath}</p>
          <ul data-testid="diagnostics-export-warnings">
            {state.result.warnings.map((w, i) => (
              <li key={i}>{w}</li>
            ))}
          </ul>
        </div>
      )}
      {state.kind === 'failed' && (
        <p className="error" role="alert" data-testid="diagnostics-export-error">
          {state.error}
        </p>
      )}
    </div>
  );
}

export function DiagnosticsExport() {
  const [state, setState] = useState<ExportState>({ kind: 'idle' });
  const start = () => {
    if (state.kind === 'busy') return;
    setState({ kind: 'busy' });
    void runDiagnosticsExport((cmd) => invoke<DiagnosticsExportResult>(cmd)).then(setState);
  };
  return <DiagnosticsExportPanel state={state} onExport={start} />;
}
