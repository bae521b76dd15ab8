import type { Feature } from '../feature';
import { AccountArea } from './AccountArea';
import { useAccountStore } from './account';

export const account = {
  id: 'account',
  header: AccountArea,
  start: () => useAccountStore.getState().start(),
} as const satisfies Feature;
