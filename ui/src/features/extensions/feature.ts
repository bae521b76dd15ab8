import { lazyView, type Feature } from '../feature';

export const extensions = {
  id: 'extensions',
  pages: [{ name: 'extensions', view: lazyView(() => import('./ExtensionCenter'), 'ExtensionCenterView'), place: 'window', headerLink: '扩展中心' }],
} as const satisfies Feature;
