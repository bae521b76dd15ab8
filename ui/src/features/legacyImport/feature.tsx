import { Suspense } from 'react';
import { lazyView, type Feature } from '../feature';
import { dialogShown, useLegacyImportStore } from './legacyImport';

// Offered once, when an older installation's data is found.
const LegacyImportDialog = lazyView(() => import('./LegacyImportDialog'), 'LegacyImportDialog');

function LegacyImportOffer() {
  const offered = useLegacyImportStore(dialogShown);
  return offered ? (
    <Suspense fallback={null}>
      <LegacyImportDialog />
    </Suspense>
  ) : null;
}

export const legacyImport = {
  id: 'legacy-import',
  settings: [lazyView(() => import('./LegacyImportDialog'), 'LegacyImportSettings')],
  overlay: LegacyImportOffer,
  start: () => void useLegacyImportStore.getState().check(),
} as const satisfies Feature;
