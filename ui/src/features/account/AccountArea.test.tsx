import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { AccountAreaView, type AccountAreaViewProps } from './AccountArea';
import { needsSignIn } from '../../views/MessageList';

const base: AccountAreaViewProps = {
  status: null,
  phase: 'idle',
  message: null,
  highlighted: false,
  onSignIn: () => undefined,
  onCancel: () => undefined,
  onSignOut: () => undefined,
};
const render = (p: Partial<AccountAreaViewProps>) => renderToStaticMarkup(<AccountAreaView {...base} {...p} />);

describe('AccountArea', () => {
  it('shows the sign-in button while signed out and the waiting text while a sign-in runs', () => {
    const out = { status: { isAuthenticated: false, userInfo: null, expiresAt: null } };
    let html = render(out);
    expect(html).toContain('data-state="signed-out"');
    expect(html).toMatch(/data-testid="account-sign-in"[^>]*>企业扫码登录</);
    html = render({ ...out, phase: 'waiting', message: '正在等待扫码…' });
    expect(html).toMatch(/data-testid="account-sign-in" disabled=""/);
    expect(html).toContain('>正在等待扫码…<');
    expect(html).toContain('data-testid="account-sign-in-cancel"');
  });

  it('shows the user with avatar, name and department, and the sign-out', () => {
    const html = render({
      status: {
        isAuthenticated: true,
        userInfo: { id: 'u', name: '张三', avatar: 'https://a/p.png', userid: 'zs', department: '研发部' },
        expiresAt: 1,
      },
    });
    expect(html).toContain('data-state="signed-in"');
    expect(html).not.toContain('src="https://a/p.png"');
    expect(html).toMatch(/data-testid="account-avatar"[^>]*>张</);
    expect(html).toContain('>张三<');
    expect(html).toContain('>研发部<');
    expect(html).toMatch(/data-testid="account-sign-out"[^>]*>退出登录</);
    expect(html).not.toContain('account-sign-in');
    const inline = render({
      status: { isAuthenticated: true, userInfo: { id: 'u', name: 'A', avatar: 'data:image/png;base64,AA==', userid: null, department: null }, expiresAt: 1 },
    });
    expect(inline).toContain('src="data:image/png;base64,AA=="');
    expect(inline).not.toContain('account-department');
  });

  it('points a send refused for want of a credential at the sign-in', () => {
    expect(needsSignIn('API 端点未携带有效凭证，请先登录或配置 API Key')).toBe(true);
    expect(needsSignIn('会话绑定的端点已不可用，请明确选择端点')).toBe(false);
    expect(needsSignIn(undefined)).toBe(false);
  });
});
