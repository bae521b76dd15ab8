import { lazyView, type Feature } from '../feature';
import { useLumidexStore } from './lumidex';
import { useLumidexLive } from './lumidexLive';

export const lumidex = {
  id: 'lumidex',
  pages: [{ name: 'lumidex', view: lazyView(() => import('./LumidexView'), 'LumidexView'), place: 'workspace' }],
  settings: [lazyView(() => import('./CapabilitySettings'), 'CapabilitySettingsView')],
  // The platform's trace page may be asked for from any embedded page.
  start: () => {
    useLumidexStore.getState().start();
    return () => useLumidexStore.getState().stop();
  },
  useWorkspace: useLumidexLive,
} as const satisfies Feature;
