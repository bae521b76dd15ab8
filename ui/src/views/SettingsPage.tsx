// The settings page's sections, loaded with the page on first use.
import { lazy, Suspense, type ReactNode } from 'react';
import { EndpointsView } from '../Endpoints';
import { SettingsView } from '../Settings';
import { PermissionRulesView } from './PermissionRules';
import { RulesSettingsView } from './RulesSettings';
import { TfsSettingsView } from '../features/tfs/TfsSettings';
import { CapabilitySettingsView } from '../features/lumidex/CapabilitySettings';
import { LegacyImportSettings } from '../features/legacyImport/LegacyImportDialog';
import { RemoteAccessSettingsView } from '../features/gateway/RemoteAccessSettings';

const UpdateSettingsView = lazy(() => import('../features/updates/UpdateSettings'));

/** Every settings section in the page's order; `about` closes the page. */
export function SettingsSections({ about }: { about: ReactNode }) {
  return (
    <>
      <SettingsView />
      <RulesSettingsView />
      <EndpointsView />
      <TfsSettingsView />
      <PermissionRulesView />
      <CapabilitySettingsView />
      <RemoteAccessSettingsView />
      <Suspense fallback={null}>
        <UpdateSettingsView />
      </Suspense>
      <LegacyImportSettings />
      {about}
    </>
  );
}
