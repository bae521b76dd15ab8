// Hash routes, so the native server needs no fall-back route:
//   #/                     start view
//   #/s/<session id>       a session's chat
//   #/new/<project path>   a new conversation in a project, stored at its first send
//   #/settings             settings
//   #/<page>               a feature's page (see features/index.ts)
import { useSyncExternalStore } from 'react';
import { findPage, type PageName } from './features';

export type Route =
  | { name: 'home' }
  | { name: 'session'; id: string }
  | { name: 'draft'; projectPath: string }
  | { name: 'settings' }
  | { name: PageName };

export function parseRoute(hash: string): Route {
  const h = hash.replace(/^#/, '');
  let m = /^\/s\/([^/]+)$/.exec(h);
  if (m) return { name: 'session', id: decodeURIComponent(m[1]) };
  m = /^\/new\/(.+)$/.exec(h);
  if (m) return { name: 'draft', projectPath: decodeURIComponent(m[1]) };
  if (h === '/settings') return { name: 'settings' };
  m = /^\/([^/]+)$/.exec(h);
  const page = m ? findPage(m[1]) : undefined;
  if (page) return { name: page.name };
  return { name: 'home' };
}

export function routeHash(route: Route): string {
  switch (route.name) {
    case 'home':
      return '#/';
    case 'session':
      return `#/s/${encodeURIComponent(route.id)}`;
    case 'draft':
      return `#/new/${encodeURIComponent(route.projectPath)}`;
    default:
      return `#/${route.name}`;
  }
}

export function navigate(route: Route): void {
  const next = routeHash(route);
  if (location.hash !== next) location.hash = next;
}

function subscribe(cb: () => void): () => void {
  window.addEventListener('hashchange', cb);
  return () => window.removeEventListener('hashchange', cb);
}

export function useRoute(): Route {
  const hash = useSyncExternalStore(subscribe, () => location.hash, () => '');
  return parseRoute(hash);
}
