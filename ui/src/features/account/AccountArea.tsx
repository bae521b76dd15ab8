// The account area of the window header: the signed-in user (avatar, name, department) with
// "退出登录", or "企业扫码登录" and the state of a sign-in under way.
import { errorDetail, shownError } from '../../chat/errors';
import { useAccountStore, type AuthStatus, type SignInPhase } from './account';

export function AccountArea() {
  const status = useAccountStore((s) => s.status);
  const phase = useAccountStore((s) => s.phase);
  const message = useAccountStore((s) => s.message);
  const highlighted = useAccountStore((s) => s.highlighted);
  const signIn = useAccountStore((s) => s.signIn);
  const cancel = useAccountStore((s) => s.cancelSignIn);
  const signOut = useAccountStore((s) => s.signOut);
  return (
    <AccountAreaView
      status={status} phase={phase} message={message} highlighted={highlighted}
      onSignIn={() => void signIn()} onCancel={cancel} onSignOut={() => void signOut()}
    />
  );
}

export interface AccountAreaViewProps {
  status: AuthStatus | null;
  phase: SignInPhase;
  message: string | null;
  highlighted: boolean;
  onSignIn: () => void;
  onCancel: () => void;
  onSignOut: () => void;
}

export function AccountAreaView({ status, phase, message, highlighted, onSignIn, onCancel, onSignOut }: AccountAreaViewProps) {
  if (status === null) return <div className="account-area" data-testid="account-area" data-state="unknown" />;
  const user = status.isAuthenticated ? status.userInfo : null;
  return (
    <div
      className={highlighted ? 'account-area account-area--highlighted' : 'account-area'}
      data-testid="account-area"
      data-state={user ? 'signed-in' : 'signed-out'}
    >
      {user ? (
        <>
          {/* The page loads nothing from outside origins: a picture given as a web address is
              shown as the name's first letter instead. */}
          {user.avatar?.startsWith('data:image/') ? (
            <img className="account-avatar" data-testid="account-avatar" src={user.avatar} alt="" width={20} height={20} />
          ) : (
            <span className="account-avatar account-avatar--letter" data-testid="account-avatar" aria-hidden="true">
              {Array.from(user.name)[0] ?? ''}
            </span>
          )}
          <span className="account-name" data-testid="account-name">
            {user.name}
          </span>
          {user.department ? (
            <span className="account-department" data-testid="account-department">
              {user.department}
            </span>
          ) : null}
          <button type="button" className="link-button" data-testid="account-sign-out" onClick={onSignOut}>
            退出登录
          </button>
        </>
      ) : (
        <>
          <button
            type="button"
            className="link-button"
            data-testid="account-sign-in"
            disabled={phase !== 'idle'}
            onClick={onSignIn}
          >
            企业扫码登录
          </button>
          {phase === 'waiting' && (
            <button type="button" className="link-button" data-testid="account-sign-in-cancel" onClick={onCancel}>
              取消
            </button>
          )}
        </>
      )}
      {message !== null && (
        <span className="account-message" data-testid="account-message" role="status" title={errorDetail(message) ?? undefined}>
          {shownError(message)}
        </span>
      )}
      {/* A failed sign-in's text is put away by the user, not left in the header for the day. */}
      {message !== null && phase === 'idle' && (
        <button type="button" className="link-button" data-testid="account-message-dismiss" aria-label="关闭提示" title="关闭提示" onClick={onCancel}>
          ×
        </button>
      )}
    </div>
  );
}
