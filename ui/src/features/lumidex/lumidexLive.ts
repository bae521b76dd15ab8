// When the inbox runs: while somebody is signed in and the platform's address is configured.
// Sign-out stops the native task itself; the window then only forgets what it held.
import { useEffect } from 'react';
import { invoke } from '../../ipc';
import { useAccountStore } from '../account/account';
import { useLumidexStore } from './lumidex';
import { startLumidexBridge } from './lumidexBridge';
import { useLumidexInboxStore, type LumidexInteraction } from './lumidexInbox';

export function useLumidexLive(): void {
  const signedIn = useAccountStore((a) => a.status?.isAuthenticated === true);
  const base = useLumidexStore((l) => l.base.state);
  useEffect(() => startLumidexBridge(), []);
  useEffect(() => {
    if (base === 'loading') void useLumidexStore.getState().loadBase();
  }, [base]);
  useEffect(() => {
    const inbox = useLumidexInboxStore.getState();
    if (signedIn && base === 'configured') {
      void inbox.start();
      const stop = () => void useLumidexInboxStore.getState().stop();
      window.addEventListener('beforeunload', stop);
      return () => window.removeEventListener('beforeunload', stop);
    }
    if (!signedIn) inbox.reset();
    return undefined;
  }, [signedIn, base]);
}

/** Opens the to-do's page of the platform: the web base address followed by its deep link. */
export async function openInteraction(item: LumidexInteraction): Promise<void> {
  const lumidex = useLumidexStore.getState();
  try {
    const base = await invoke<string>('lumidex_get_web_base_url');
    const path = item.deepLinkPath.startsWith('/') ? item.deepLinkPath : `/${item.deepLinkPath}`;
    await lumidex.openPage(item.workItemTitle || '待办', base.replace(/\/+$/, '') + path);
  } catch (e) {
    lumidex.showNotice(e instanceof Error ? e.message : String(e));
  }
}
