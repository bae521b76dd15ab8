import { lazyView, type Feature } from '../feature';

export const experts = {
  id: 'experts',
  pages: [{ name: 'experts', view: lazyView(() => import('./ExpertCenter'), 'ExpertCenterView'), place: 'window', headerLink: '专家' }],
} as const satisfies Feature;
