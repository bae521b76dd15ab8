// The window's features, in one table: the app, the router, the settings page and the event
// hub read it, and a feature joins the window by its one line here. The order is the order of
// the settings page's sections and of the title bar's items.
import { lazyView, type Feature } from './feature';
import { account } from './account/feature';
import { extensions } from './extensions/feature';
import { experts } from './experts/feature';
import { tfs } from './tfs/feature';
import { lumidex } from './lumidex/feature';
import { gateway } from './gateway/feature';
import { updates } from './updates/feature';
import { legacyImport } from './legacyImport/feature';
import { diagnostics } from './diagnostics/feature';
import { documents } from './documents/feature';

// The settings every installation has, around which the features' sections stand.
const preferences = {
  id: 'preferences',
  settings: [
    lazyView(() => import('../Settings'), 'SettingsView'),
    lazyView(() => import('../views/RulesSettings'), 'RulesSettingsView'),
    lazyView(() => import('../Endpoints'), 'EndpointsView'),
  ],
} as const satisfies Feature;

const permissions = {
  id: 'permissions',
  settings: [lazyView(() => import('../views/PermissionRules'), 'PermissionRulesView')],
} as const satisfies Feature;

export const FEATURES = [
  preferences,
  account,
  extensions,
  experts,
  tfs,
  permissions,
  lumidex,
  gateway,
  updates,
  legacyImport,
  diagnostics,
  documents,
] as const satisfies readonly Feature[];

type PageOf<F> = F extends { readonly pages: readonly (infer P extends { readonly name: string })[] } ? P : never;
export type Page = PageOf<(typeof FEATURES)[number]>;
export type PageName = Page['name'];

/** The page a route name stands for, if a feature has one by that name. */
export function findPage(name: string): Page | undefined {
  for (const f of FEATURES) for (const p of 'pages' in f ? f.pages : []) if (p.name === name) return p;
  return undefined;
}

/** Each feature's contribution of one kind, in the table's order. */
export function contributions<K extends keyof Feature>(key: K): NonNullable<Feature[K]>[] {
  return (FEATURES as readonly Feature[]).flatMap((f) => (f[key] === undefined ? [] : [f[key] as NonNullable<Feature[K]>]));
}

/** Starts every feature; returns the undo of them all. */
export function startFeatures(): () => void {
  const stops = contributions('start').map((start) => start());
  return () => {
    for (const stop of stops) stop?.();
  };
}
