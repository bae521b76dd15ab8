import { lazyView, type Feature } from '../feature';

// The about section's export is used now and then.
export const diagnostics = {
  id: 'diagnostics',
  about: lazyView(() => import('./DiagnosticsExport'), 'DiagnosticsExport'),
} as const satisfies Feature;
