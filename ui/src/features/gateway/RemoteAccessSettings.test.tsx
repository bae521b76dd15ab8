import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import {
  afterBindingEvent,
  createPairing,
  gatewayStatusText,
  pairedText,
  RemoteAccessPanel,
  unpair,
  type RemoteAccessPanelProps,
} from './RemoteAccessSettings';

const noop = () => undefined;
const base: RemoteAccessPanelProps = {
  access: { enabled: false, paired: false, pairedAt: null },
  status: null,
  pairing: null,
  now: 1_000,
  busy: false,
  error: null,
  onToggle: noop,
  onPair: noop,
  onUnpair: noop,
};
const render = (p: Partial<RemoteAccessPanelProps>) => renderToStaticMarkup(<RemoteAccessPanel {...base} {...p} />);

describe('RemoteAccessPanel', () => {
  it('is off by default and offers no pairing then', () => {
    const html = render({});
    expect(html).toContain('允许远程访问');
    expect(html).not.toMatch(/checked=""/);
    expect(html).toContain('远程网关：未开启');
    expect(html).toContain('未配对');
    expect(html).not.toContain('生成配对二维码');
  });

  it('shows the connection texts, distinct from the header', () => {
    expect(gatewayStatusText(true, null)).toBe('远程网关：正在连接…');
    expect(gatewayStatusText(true, { status: 'connecting', retry_in: 0 })).toBe('远程网关：正在连接…');
    expect(gatewayStatusText(true, { status: 'connected', retry_in: null })).toBe('远程网关：已连接');
    expect(gatewayStatusText(true, { status: 'disconnected', retry_in: 10 })).toBe('远程网关：已断开，10 秒后重试');
    expect(gatewayStatusText(false, { status: 'connected', retry_in: null })).toBe('远程网关：未开启');
  });

  it('shows the picture with its count-down while no device has used it, then only that it expired', () => {
    const waiting = { enabled: true, paired: false, pairedAt: null };
    const html = render({ access: waiting, pairing: { png: 'QUJD', expiresAt: 300_500 } });
    expect(html).toContain('src="data:image/png;base64,QUJD"');
    expect(html).toContain('300 秒后过期');
    expect(html).not.toContain('remote-access-paired');
    expect(html).not.toContain('解除配对');
    const expired = render({ access: waiting, pairing: { png: 'QUJD', expiresAt: 900 } });
    expect(expired).toContain('二维码已过期，请重新生成');
    expect(expired).not.toContain('QUJD');
    expect(expired).not.toContain('秒后过期');
    expect(expired).not.toContain('remote-access-paired');
    expect(expired).not.toContain('解除配对');
  });

  it('shows paired, with its time and the unpair button, once the device proved it holds the code', () => {
    const at = Date.UTC(2026, 0, 2, 3, 4, 5);
    const waiting = { enabled: true, paired: false, pairedAt: null };
    const paired = afterBindingEvent(waiting, { paired: true, pairedAt: at });
    expect(paired).toEqual({ enabled: true, paired: true, pairedAt: at });
    const html = render({ access: paired });
    expect(html).toContain(pairedText(paired));
    expect(pairedText(paired)).toMatch(/^已配对（.+）$/);
    expect(html).toContain('解除配对');
    expect(html).not.toContain('二维码已过期');
    expect(afterBindingEvent(paired, { paired: false })).toEqual(waiting);
    expect(afterBindingEvent(null, { paired: true, pairedAt: at })).toBeNull();
  });

  it('shows an error unchanged', () => {
    const text = 'GATEWAY_NOT_CONFIGURED: 未配置远程网关地址';
    expect(render({ access: { enabled: true, paired: false, pairedAt: null }, error: text })).toContain(`>${text}</p>`);
  });
});

describe('pairing and unpairing', () => {
  it('asks for a token, then draws its URL', async () => {
    const calls: Array<[string, object | undefined]> = [];
    const call = async <T,>(cmd: string, args?: object): Promise<T> => {
      calls.push([cmd, args]);
      if (cmd === 'gateway_pair_token') return { token: 't', expiresIn: 300, pairUrl: 'http://r/pair?token=t#secret=s' } as T;
      return 'UE5H' as T;
    };
    expect(await createPairing(call, () => 10)).toEqual({ png: 'UE5H', expiresAt: 300_010 });
    expect(calls).toEqual([
      ['gateway_pair_token', undefined],
      ['gateway_qrcode', { url: 'http://r/pair?token=t#secret=s' }],
    ]);
    const refusing = async <T,>(): Promise<T> => Promise.reject('REMOTE_ACCESS_DISABLED: 远程访问未开启');
    await expect(createPairing(refusing, () => 0)).rejects.toBe('REMOTE_ACCESS_DISABLED: 远程访问未开启');
  });

  it('unbinds a stored binding, else forgets the local secret', async () => {
    const log: string[] = [];
    const withBinding = async <T,>(cmd: string, args?: object): Promise<T> => {
      log.push(cmd + (args ? JSON.stringify(args) : ''));
      if (cmd === 'gateway_binding_status') return { bindingId: 'b1', deviceId: 'd', createdAt: 1 } as T;
      return { enabled: true, paired: false, pairedAt: null } as T;
    };
    await unpair(withBinding);
    expect(log).toEqual(['gateway_binding_status', 'gateway_unbind{"binding_id":"b1"}', 'gateway_remote_access']);
    log.length = 0;
    const without = async <T,>(cmd: string, args?: object): Promise<T> => {
      log.push(cmd + (args ? JSON.stringify(args) : ''));
      return (cmd === 'gateway_binding_status' ? null : { enabled: true, paired: false, pairedAt: null }) as T;
    };
    expect(await unpair(without)).toEqual({ enabled: true, paired: false, pairedAt: null });
    expect(log).toEqual([
      'gateway_binding_status',
      'gateway_set_remote_access{"enabled":false}',
      'gateway_set_remote_access{"enabled":true}',
    ]);
  });
});
