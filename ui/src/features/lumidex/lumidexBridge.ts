// The window's half of the embedded platform page's file exchange:
// - a drop on the window (announced natively with its point in physical pixels) is offered to
//   the platform frame under that point; when the page says its chat input is there, the files
//   are read natively and posted to it;
// - a download the page starts from a blob: or data: link comes as a message; the user picks
//   the target in the save dialog and the bytes are written natively.
// Messages go to the frame's own origin only; answers are taken only from that origin.
import { invoke, listen, renderError, type Unlisten } from '../../ipc';
import { browserDownload, downloadedInstead } from '../../store/browserDownload';
import { fileDialog } from '../../store/fileDialog';
import { useLumidexStore } from './lumidex';

export const NATIVE_DROP_EVENT = 'lumidex://native-file-drop';
export const DROP_ANSWER_TIMEOUT_MS = 3000;
export const DROP_NOT_ACCEPTED = '该页面不接受拖入的文件';
export const DOWNLOAD_TOO_LARGE = '文件过大，请在平台网页中另行下载';
export const MAX_DOWNLOAD_BYTES = 20 * 1024 * 1024;

interface NativeDrop {
  id: string;
  position: { x: number; y: number };
  physical: boolean;
}

interface BridgeMessage {
  source: string;
  version: number;
  type: string;
  payload: { id: string; name?: string; mimeType?: string; base64?: string };
}

function isBridgeMessage(data: unknown): data is BridgeMessage {
  const d = data as BridgeMessage;
  return !!d && typeof d === 'object' && d.source === 'lumidex' && d.version === 1 && typeof d.type === 'string' && !!d.payload && typeof d.payload.id === 'string';
}

function platformOrigin(): string | null {
  const base = useLumidexStore.getState().base;
  return base.state === 'configured' ? base.origin : null;
}

/** The platform frame at a point of the window (CSS pixels), with the point inside it. */
export function frameAt(x: number, y: number): { frame: HTMLIFrameElement; x: number; y: number } | null {
  const at = document.elementFromPoint(x, y);
  if (!(at instanceof HTMLIFrameElement) || !at.classList.contains('lumidex-frame')) return null;
  const rect = at.getBoundingClientRect();
  return { frame: at, x: x - rect.left, y: y - rect.top };
}

/** The frame's next answer about drop `id`, or null after the time-out. */
function answerFrom(frame: HTMLIFrameElement, origin: string, id: string, types: string[]): Promise<string | null> {
  return new Promise((resolve) => {
    const done = (v: string | null) => {
      window.removeEventListener('message', onMessage);
      clearTimeout(timer);
      resolve(v);
    };
    const onMessage = (e: MessageEvent) => {
      if (e.source !== frame.contentWindow || e.origin !== origin || !isBridgeMessage(e.data)) return;
      if (e.data.payload.id === id && types.includes(e.data.type)) done(e.data.type);
    };
    const timer = setTimeout(() => done(null), DROP_ANSWER_TIMEOUT_MS);
    window.addEventListener('message', onMessage);
  });
}

function post(frame: HTMLIFrameElement, origin: string, type: string, payload: object): void {
  frame.contentWindow?.postMessage({ source: 'corvane', version: 1, type, payload }, origin);
}

export async function handleNativeDrop(drop: NativeDrop): Promise<void> {
  const origin = platformOrigin();
  const lumidex = useLumidexStore.getState();
  const ratio = drop.physical ? window.devicePixelRatio || 1 : 1;
  const hit = origin ? frameAt(drop.position.x / ratio, drop.position.y / ratio) : null;
  if (!origin || !hit) return;
  const probe = answerFrom(hit.frame, origin, drop.id, ['lumidex:file-drop-ready', 'lumidex:file-drop-ignored']);
  post(hit.frame, origin, 'corvane:file-drop-probe', { id: drop.id, x: hit.x, y: hit.y });
  const answer = await probe;
  if (answer === null) return lumidex.showNotice(DROP_NOT_ACCEPTED);
  if (answer !== 'lumidex:file-drop-ready') return;
  let files: unknown;
  try {
    files = await invoke('lumidex_read_dropped_files', { drop_id: drop.id });
  } catch (e) {
    return lumidex.showNotice(renderError(e));
  }
  const delivered = answerFrom(hit.frame, origin, drop.id, ['lumidex:file-drop-delivered', 'lumidex:file-drop-failed']);
  post(hit.frame, origin, 'corvane:file-drop-files', { id: drop.id, files });
  if ((await delivered) !== 'lumidex:file-drop-delivered') lumidex.showNotice('无法读取拖入文件');
}

export async function handleDownload(message: BridgeMessage): Promise<void> {
  const lumidex = useLumidexStore.getState();
  const base64 = message.payload.base64 ?? '';
  if (Math.floor((base64.length * 3) / 4) > MAX_DOWNLOAD_BYTES) return lumidex.showNotice(DOWNLOAD_TOO_LARGE);
  try {
    const name = message.payload.name ?? 'download';
    const chosen = await fileDialog('save', { title: '保存下载文件', defaultPath: name });
    if (chosen.kind === 'unavailable') {
      // A browser page has no save dialog of ours: the browser saves the bytes instead.
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      browserDownload(name, new Blob([bytes], { type: message.payload.mimeType || 'application/octet-stream' }));
      return lumidex.showNotice(downloadedInstead(name));
    }
    if (chosen.kind !== 'chosen') return;
    const path = await invoke<string>('lumidex_save_download', { filename: chosen.paths[0], data_base64: base64 });
    lumidex.showNotice(`已保存到 ${path}`);
  } catch (e) {
    lumidex.showNotice(renderError(e));
  }
}

let started: Promise<Unlisten> | null = null;

/** Starts listening for drops and downloads (once); answers the stop. */
export function startLumidexBridge(): () => void {
  if (!started) started = listen<NativeDrop>(NATIVE_DROP_EVENT, (drop) => void handleNativeDrop(drop));
  const onMessage = (e: MessageEvent) => {
    const origin = platformOrigin();
    if (!origin || e.origin !== origin || !isBridgeMessage(e.data) || e.data.type !== 'lumidex:file-download') return;
    const fromFrame = [...document.querySelectorAll<HTMLIFrameElement>('iframe.lumidex-frame')].some((f) => f.contentWindow === e.source);
    if (fromFrame) void handleDownload(e.data);
  };
  window.addEventListener('message', onMessage);
  return () => {
    window.removeEventListener('message', onMessage);
    const current = started;
    started = null;
    void current?.then((unlisten) => unlisten());
  };
}
