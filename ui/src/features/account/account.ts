// Who is signed in, and the enterprise QR sign-in road.
//
// The state comes from `auth_status` (on start, when the window gets focus, every 5 minutes:
// nothing native notices an expiry by itself) and from the pushed `auth:state-changed`.
// Signing in: `auth_login` gives the QR page's address and a one-time key (in the desktop window
// it has opened the page in its sign-in window already; a browser gets a popup named
// "enterprise-auth" from here); `auth_poll_login` {login_key} is asked every 2 s until
// the relay names who scanned, then `auth_complete_enterprise_login` {user_info} signs that
// user in (and provisions "Corvane AI" natively). At the key's expiry the road ends with
// "二维码已过期，请重新登录". Native errors are shown as received.
import { create } from 'zustand';
import { invoke, renderError } from '../../ipc';
import { subscribe } from '../../events/hub';

export interface UserInfo {
  id: string;
  name: string;
  avatar: string | null;
  userid: string | null;
  department: string | null;
}

export interface AuthStatus {
  isAuthenticated: boolean;
  userInfo: UserInfo | null;
  expiresAt: number | null;
}

interface LoginStart {
  loginUrl: string;
  loginKey: string;
  expiresAt: number;
}

export const AUTH_STATE_CHANGED = 'auth:state-changed';
export const POLL_MS = 2000;
export const STATUS_REFRESH_MS = 5 * 60 * 1000;
export const WAITING_TEXT = '正在等待扫码…';
export const EXPIRED_TEXT = '二维码已过期，请重新登录';
export const SIGN_IN_WINDOW = 'enterprise-auth';

export type SignInPhase = 'idle' | 'starting' | 'waiting' | 'completing';

/** What the road needs of the browser: opening the sign-in window and the time. */
export interface AccountHost {
  open(url: string): { close(): void } | null;
  nowSeconds(): number;
  /** Calls `cb` whenever the window gets focus; returns the stop. */
  onFocus(cb: () => void): () => void;
}

const browserHost: AccountHost = {
  open: (url) => globalThis.open?.(url, SIGN_IN_WINDOW, 'width=480,height=640') ?? null,
  nowSeconds: () => Math.floor(Date.now() / 1000),
  onFocus: (cb) => {
    globalThis.addEventListener?.('focus', cb);
    return () => globalThis.removeEventListener?.('focus', cb);
  },
};

export interface AccountState {
  status: AuthStatus | null;
  phase: SignInPhase;
  /** The error or notice the account area shows, as received. */
  message: string | null;
  /** Set when another view pointed the person at the account area. */
  highlighted: boolean;
  host: AccountHost;
  load: () => Promise<void>;
  signIn: () => Promise<void>;
  cancelSignIn: () => void;
  signOut: () => Promise<void>;
  receive: (status: AuthStatus) => void;
  highlight: () => void;
  /** Subscribes, reads the status, re-reads on focus and every 5 minutes; returns the stop. */
  start: () => () => void;
}

// The one sign-in in progress: its poll timer and window, ended together.
let road: { key: string; timer: ReturnType<typeof setTimeout> | null; win: { close(): void } | null } | null = null;

function endRoad(): void {
  if (!road) return;
  if (road.timer !== null) clearTimeout(road.timer);
  try {
    road.win?.close();
  } catch {
    // A window the person closed already.
  }
  road = null;
}

export const useAccountStore = create<AccountState>((set, get) => ({
  status: null,
  phase: 'idle',
  message: null,
  highlighted: false,
  host: browserHost,

  load: async () => {
    try {
      const status = await invoke<AuthStatus>('auth_status');
      set({ status });
    } catch (e) {
      set({ message: renderError(e) });
    }
  },

  receive: (status) => set({ status, highlighted: false }),

  highlight: () => set({ highlighted: true }),

  signIn: async () => {
    endRoad();
    set({ phase: 'starting', message: null });
    let start: LoginStart;
    try {
      start = await invoke<LoginStart>('auth_login');
    } catch (e) {
      set({ phase: 'idle', message: renderError(e) });
      return;
    }
    const host = get().host;
    road = { key: start.loginKey, timer: null, win: host.open(start.loginUrl) };
    set({ phase: 'waiting', message: WAITING_TEXT });
    const key = start.loginKey;
    const poll = async (): Promise<void> => {
      if (!road || road.key !== key) return;
      if (host.nowSeconds() >= start.expiresAt) {
        endRoad();
        set({ phase: 'idle', message: EXPIRED_TEXT });
        return;
      }
      let user: UserInfo | null;
      try {
        user = await invoke<UserInfo | null>('auth_poll_login', { login_key: key });
      } catch (e) {
        if (road?.key === key) endRoad();
        set({ phase: 'idle', message: renderError(e) });
        return;
      }
      if (!road || road.key !== key) return;
      if (user === null) {
        road.timer = setTimeout(() => void poll(), POLL_MS);
        return;
      }
      endRoad();
      set({ phase: 'completing', message: null });
      try {
        const status = await invoke<AuthStatus>('auth_complete_enterprise_login', { user_info: user });
        set({ status, phase: 'idle', message: null, highlighted: false });
      } catch (e) {
        set({ phase: 'idle', message: renderError(e) });
      }
    };
    road.timer = setTimeout(() => void poll(), POLL_MS);
  },

  cancelSignIn: () => {
    endRoad();
    set({ phase: 'idle', message: null });
  },

  signOut: async () => {
    try {
      await invoke('auth_logout');
      set({ status: { isAuthenticated: false, userInfo: null, expiresAt: null }, message: null });
    } catch (e) {
      set({ message: renderError(e) });
    }
  },

  start: () => {
    let unlisten: (() => void) | null = null;
    let stopped = false;
    void subscribe<AuthStatus>(AUTH_STATE_CHANGED, (s) => get().receive(s)).then((u) => {
      if (stopped) u();
      else unlisten = u;
    });
    void get().load();
    const stopFocus = get().host.onFocus(() => void get().load());
    const timer = setInterval(() => void get().load(), STATUS_REFRESH_MS);
    return () => {
      stopped = true;
      unlisten?.();
      stopFocus();
      clearInterval(timer);
    };
  },
}));
