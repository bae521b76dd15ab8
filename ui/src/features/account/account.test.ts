import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { commandsOf, flush, useFakeIpc } from '../../test-socket';
import { EXPIRED_TEXT, POLL_MS, WAITING_TEXT, useAccountStore, type AuthStatus, type UserInfo } from './account';

const initial = useAccountStore.getState();
const user: UserInfo = { id: 'u-1', name: '张三', avatar: null, userid: 'zhangsan', department: '研发部' };
const signedIn: AuthStatus = { isAuthenticated: true, userInfo: user, expiresAt: 2000000000 };
const signedOut: AuthStatus = { isAuthenticated: false, userInfo: null, expiresAt: null };

describe('account store', () => {
  let now = 1000;
  const opened: string[] = [];
  const closed: string[] = [];
  let focus: (() => void) | null = null;
  const ipc = useFakeIpc(() => {
    useAccountStore.setState(initial, true);
    opened.length = 0;
    closed.length = 0;
    now = 1000;
    useAccountStore.setState({
      host: {
        open: (url) => {
          opened.push(url);
          return { close: () => closed.push(url) };
        },
        nowSeconds: () => now,
        onFocus: (cb) => {
          focus = cb;
          return () => (focus = null);
        },
      },
    });
  });
  const { frames, answer } = commandsOf(ipc);
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    useAccountStore.getState().cancelSignIn();
    vi.useRealTimers();
  });

  const startRoad = async () => {
    const started = useAccountStore.getState().signIn();
    await answer('auth_login', { ok: true, result: { loginUrl: 'http://127.0.0.1:1/wwopen/sso/qrConnect?state=k', loginKey: 'k', expiresAt: 1300 } });
    await started;
  };
  const tick = async () => {
    vi.advanceTimersByTime(POLL_MS);
    await flush();
  };

  it('opens the sign-in page, polls until the relay names the user and then completes with that user', async () => {
    await startRoad();
    expect(opened).toEqual(['http://127.0.0.1:1/wwopen/sso/qrConnect?state=k']);
    expect(useAccountStore.getState().message).toBe(WAITING_TEXT);
    expect(frames('auth_poll_login')).toHaveLength(0);
    await tick();
    expect(frames('auth_poll_login').map((f) => f.args)).toEqual([{ login_key: 'k' }]);
    await answer('auth_poll_login', { ok: true, result: null });
    await tick();
    await answer('auth_poll_login', { ok: true, result: user });
    expect(closed).toHaveLength(1);
    expect(frames('auth_complete_enterprise_login').map((f) => f.args)).toEqual([{ user_info: user }]);
    await answer('auth_complete_enterprise_login', { ok: true, result: signedIn });
    expect(useAccountStore.getState()).toMatchObject({ status: signedIn, phase: 'idle', message: null });
    await tick();
    expect(frames('auth_poll_login')).toHaveLength(2);
  });

  it('ends at the key expiry and shows native errors as received', async () => {
    await startRoad();
    now = 1300;
    await tick();
    expect(frames('auth_poll_login')).toHaveLength(0);
    expect(useAccountStore.getState()).toMatchObject({ phase: 'idle', message: EXPIRED_TEXT });
    expect(closed).toHaveLength(1);

    now = 1000;
    await startRoad();
    await tick();
    await answer('auth_poll_login', { ok: false, error: 'AUTH_RELAY_FAILED: 登录服务不可用' });
    expect(useAccountStore.getState()).toMatchObject({ phase: 'idle', message: 'AUTH_RELAY_FAILED: 登录服务不可用' });

    const refused = useAccountStore.getState().signIn();
    await answer('auth_login', { ok: false, error: 'AUTH_NOT_CONFIGURED: 企业登录未配置' });
    await refused;
    expect(useAccountStore.getState().message).toBe('AUTH_NOT_CONFIGURED: 企业登录未配置');
    expect(opened).toHaveLength(2);
  });

  it('follows the pushed state, reads it on start, on focus and every five minutes, and signs out', async () => {
    const stop = useAccountStore.getState().start();
    await answer('auth_status', { ok: true, result: signedIn });
    expect(useAccountStore.getState().status).toEqual(signedIn);
    ipc.socket().receive({ event: 'auth:state-changed', payload: signedOut });
    await flush();
    expect(useAccountStore.getState().status).toEqual(signedOut);
    focus?.();
    await flush();
    expect(frames('auth_status')).toHaveLength(2);
    vi.advanceTimersByTime(5 * 60 * 1000);
    await flush();
    expect(frames('auth_status')).toHaveLength(3);
    stop();
    expect(focus).toBeNull();

    useAccountStore.setState({ status: signedIn });
    const out = useAccountStore.getState().signOut();
    await answer('auth_logout', { ok: true, result: null });
    await out;
    expect(useAccountStore.getState().status).toEqual(signedOut);
  });
});
