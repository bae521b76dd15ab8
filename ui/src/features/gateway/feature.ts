import { navigate } from '../../router';
import { useSessionsStore } from '../../store/sessions';
import { lazyView, type Feature } from '../feature';

/** The session id a paired device's event names, when it names one. */
function remoteSessionId(payload: unknown): string | null {
  return typeof payload === 'string' && payload !== '' ? payload : null;
}

export const gateway = {
  id: 'gateway',
  settings: [lazyView(() => import('./RemoteAccessSettings'), 'RemoteAccessSettingsView')],
  // A paired device asked the desktop to show a session, or deleted one.
  events: {
    'gateway-open-session': (p: unknown) => {
      const id = remoteSessionId(p);
      if (id) navigate({ name: 'session', id });
    },
    'gateway-session-deleted': (p: unknown) => {
      const id = remoteSessionId(p);
      if (id) void useSessionsStore.getState().deleted(id);
    },
  },
} as const satisfies Feature;
