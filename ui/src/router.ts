// Hash routes, so the native server needs no fall-back route:
//   #/                     start view
//   #/s/<session id>       a session's chat
//   #/new/<project path>   a new conversation in a project, stored at its first send
//   #/settings             settings
//   #/extensions           the extension center
//   #/experts              the expert centre
//   #/tfs                  the TFS work items
//   #/documents            online documents
//   #/lumidex              the Lumidex platform's pages
import { useSyncExternalStore } from 'react';

export type Route =
  | { name: 'home' }
  | { name: 'session'; id: string }
  | { name: 'draft'; projectPath: string }
  | { name: 'settings' }
  | { name: 'extensions' }
  | { name: 'experts' }
  | { name: 'tfs' }
  | { name: 'documents' }
  | { name: 'lumidex' };

export function parseRoute(hash: string): Route {
  const h = hash.replace(/^#/, '');
  let m = /^\/s\/([^/]+)$/.exec(h);
  if (m) return { name: 'session', id: decodeURIComponent(m[1]) };
  m = /^\/new\/(.+)$/.exec(h);
  if (m) return { name: 'draft', projectPath: decodeURIComponent(m[1]) };
  if (h === '/settings') return { name: 'settings' };
  if (h === '/extensions') return { name: 'extensions' };
  if (h === '/experts') return { name: 'experts' };
  if (h === '/tfs') return { name: 'tfs' };
  if (h === '/documents') return { name: 'documents' };
  if (h === '/lumidex') return { name: 'lumidex' };
  return { name: 'home' };
}

export function routeHash(route: Route): string {
  switch (route.name) {
    case 'session':
      return `#/s/${encodeURIComponent(route.id)}`;
    case 'draft':
      return `#/new/${encodeURIComponent(route.projectPath)}`;
    case 'settings':
      return '#/settings';
    case 'extensions':
      return '#/extensions';
    case 'experts':
      return '#/experts';
    case 'tfs':
      return '#/tfs';
    case 'documents':
      return '#/documents';
    case 'lumidex':
      return '#/lumidex';
    default:
      return '#/';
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
