// Settings, "远程访问": the switch that allows a paired device to reach this desktop (off until
// the user turns it on), the relay connection's state as the native side reports it, and the
// pairing: a QR code with its expiry count-down, the paired state, and unpairing. A device is
// paired only once its first signed request has been verified (the native side says so with
// `gateway-binding` {paired: true}); until then the QR code and its count-down are the whole
// story, and an expired code shows that it expired and nothing else.
import { useEffect, useState } from 'react';
import { invoke } from '../../ipc';
import { subscribe } from '../../events/hub';

export interface GatewayStatus {
  status: 'connecting' | 'connected' | 'disconnected';
  retry_in: number | null;
}

export interface RemoteAccess {
  enabled: boolean;
  paired: boolean;
  pairedAt: number | null;
}

export interface PairToken {
  token: string;
  expiresIn: number;
  pairUrl: string;
}

export interface GatewayBinding {
  bindingId: string;
  deviceId: string;
  createdAt: number;
}

/** A command's refusal as the native side wrote it. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  return e instanceof Error ? e.message : String(e);
}

export const REMOTE_ACCESS_HINT = '开启后，已配对的设备可以查看项目与会话、向代理发送消息并停止运行。';

/** The connection line; distinct from the header's own connection texts. */
export function gatewayStatusText(enabled: boolean, s: GatewayStatus | null): string {
  if (!enabled) return '远程网关：未开启';
  if (!s || s.status === 'connecting') return '远程网关：正在连接…';
  if (s.status === 'connected') return '远程网关：已连接';
  return s.retry_in === null ? '远程网关：已断开' : `远程网关：已断开，${s.retry_in} 秒后重试`;
}

export function pairedText(access: RemoteAccess | null): string {
  if (!access?.paired) return '未配对';
  return access.pairedAt ? `已配对（${new Date(access.pairedAt).toLocaleString('zh-CN')}）` : '已配对';
}

/** The `gateway-binding` event: paired by a device's first verified request, or unpaired. */
export interface BindingEvent {
  paired: boolean;
  pairedAt?: number;
}

export function afterBindingEvent(access: RemoteAccess | null, e: BindingEvent): RemoteAccess | null {
  if (!access) return access;
  return e.paired ? { ...access, paired: true, pairedAt: e.pairedAt ?? null } : { ...access, paired: false, pairedAt: null };
}

export interface PairingImage {
  png: string;
  expiresAt: number;
}

export interface RemoteAccessPanelProps {
  access: RemoteAccess | null;
  status: GatewayStatus | null;
  pairing: PairingImage | null;
  now: number;
  busy: boolean;
  error: string | null;
  onToggle: (enabled: boolean) => void;
  onPair: () => void;
  onUnpair: () => void;
}

export function RemoteAccessPanel(p: RemoteAccessPanelProps) {
  const enabled = p.access?.enabled ?? false;
  const left = p.pairing ? Math.max(0, Math.ceil((p.pairing.expiresAt - p.now) / 1000)) : 0;
  return (
    <section className="settings remote-access" data-testid="remote-access-settings">
      <h2>远程访问</h2>
      <label className="settings-row">
        <span>允许远程访问</span>
        <input
          type="checkbox"
          data-testid="remote-access-toggle"
          checked={enabled}
          disabled={p.busy || p.access === null}
          onChange={(e) => p.onToggle(e.currentTarget.checked)}
        />
      </label>
      <p className="permission-hint">{REMOTE_ACCESS_HINT}</p>
      <p data-testid="remote-access-status">{gatewayStatusText(enabled, p.status)}</p>
      {!(enabled && p.pairing) && <p data-testid="remote-access-paired">{pairedText(p.access)}</p>}
      {enabled && (
        <div className="form-actions">
          <button type="button" data-testid="remote-access-pair" disabled={p.busy} onClick={p.onPair}>
            生成配对二维码
          </button>
          {p.access?.paired && (
            <button type="button" data-testid="remote-access-unpair" disabled={p.busy} onClick={p.onUnpair}>
              解除配对
            </button>
          )}
        </div>
      )}
      {enabled && p.pairing && left > 0 && (
        <div className="remote-access-qr">
          <img data-testid="remote-access-qr" alt="配对二维码" src={`data:image/png;base64,${p.pairing.png}`} />
          <p data-testid="remote-access-expiry">{left} 秒后过期</p>
        </div>
      )}
      {enabled && p.pairing && left === 0 && <p data-testid="remote-access-expired">二维码已过期，请重新生成</p>}
      {p.error && (
        <p className="app-error" role="alert" data-testid="remote-access-error">
          {p.error}
        </p>
      )}
    </section>
  );
}

/** One pairing: the token, then its picture; the error text comes back unchanged. */
export async function createPairing(
  call: <T>(cmd: string, args?: object) => Promise<T>,
  now: () => number,
): Promise<PairingImage> {
  const token = await call<PairToken>('gateway_pair_token');
  const png = await call<string>('gateway_qrcode', { url: token.pairUrl });
  return { png, expiresAt: now() + token.expiresIn * 1000 };
}

/** Unpairing: through the stored binding when there is one, else by forgetting the local secret. */
export async function unpair(call: <T>(cmd: string, args?: object) => Promise<T>): Promise<RemoteAccess> {
  const binding = await call<GatewayBinding | null>('gateway_binding_status');
  if (binding) {
    await call('gateway_unbind', { binding_id: binding.bindingId });
    return call<RemoteAccess>('gateway_remote_access');
  }
  // Turning access off and on again removes the pairing secret and keeps the switch.
  await call('gateway_set_remote_access', { enabled: false });
  return call<RemoteAccess>('gateway_set_remote_access', { enabled: true });
}

const call = <T,>(cmd: string, args?: object) => invoke<T>(cmd, args);

export function RemoteAccessSettingsView() {
  const [access, setAccess] = useState<RemoteAccess | null>(null);
  const [status, setStatus] = useState<GatewayStatus | null>(null);
  const [pairing, setPairing] = useState<PairingImage | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let alive = true;
    const offs: Array<() => void> = [];
    // A registration that completes after the view closed is undone at once.
    const keep = (off: () => void) => (alive ? offs.push(off) : off());
    void subscribe<GatewayStatus>('gateway-status', (s) => alive && setStatus(s)).then(keep);
    void subscribe<BindingEvent>('gateway-binding', (e) => {
      if (!alive) return;
      // Either way the code on display is spent: used by the device, or its pairing gone.
      setPairing(null);
      setAccess((a) => afterBindingEvent(a, e));
    }).then(keep);
    void invoke<RemoteAccess>('gateway_remote_access').then((a) => alive && setAccess(a), (e) => alive && setError(errorText(e)));
    void invoke<GatewayStatus>('gateway_status').then((s) => alive && setStatus(s), () => undefined);
    return () => {
      alive = false;
      offs.forEach((off) => off());
    };
  }, []);

  useEffect(() => {
    if (!pairing) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [pairing]);

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <RemoteAccessPanel
      access={access}
      status={status}
      pairing={pairing}
      now={now}
      busy={busy}
      error={error}
      onToggle={(enabled) =>
        void run(async () => {
          setAccess(await call<RemoteAccess>('gateway_set_remote_access', { enabled }));
          if (!enabled) setPairing(null);
          setStatus(await call<GatewayStatus>('gateway_status'));
        })
      }
      onPair={() =>
        void run(async () => {
          const made = await createPairing(call, Date.now);
          setNow(Date.now());
          setPairing(made);
          setAccess(await call<RemoteAccess>('gateway_remote_access'));
        })
      }
      onUnpair={() =>
        void run(async () => {
          setPairing(null);
          setAccess(await unpair(call));
        })
      }
    />
  );
}
