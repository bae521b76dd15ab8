import { lazyView, type Feature } from '../feature';

export const tfs = {
  id: 'tfs',
  pages: [{ name: 'tfs', view: lazyView(() => import('./TfsPage'), 'TfsPageView'), place: 'workspace' }],
  settings: [lazyView(() => import('./TfsSettings'), 'TfsSettingsView')],
} as const satisfies Feature;
