import { lazy } from 'react';
import type { Feature } from '../feature';

export const documents = {
  id: 'documents',
  pages: [{ name: 'documents', view: lazy(() => import('./DocumentsView')), place: 'workspace' }],
} as const satisfies Feature;
