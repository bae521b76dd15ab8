import { lazy } from 'react';
import type { Feature } from '../feature';

export const updates = {
  id: 'updates',
  settings: [lazy(() => import('./UpdateSettings'))],
} as const satisfies Feature;
