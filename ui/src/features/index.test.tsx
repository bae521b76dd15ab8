import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { FEATURES, findPage } from '.';
import type { Feature } from './feature';
import { parseRoute, routeHash, type Route } from '../router';
import { EVENTS } from '../events/hub';
import { AppView } from '../App';

const features: readonly Feature[] = FEATURES;
const pages = features.flatMap((f) => (f.pages ?? []).map((p) => ({ feature: f.id, ...p })));

describe('the feature table', () => {
  it.each(pages)('routes #/$name to the view of $feature', (page) => {
    const hash = routeHash({ name: page.name } as Route);
    expect(hash).toBe(`#/${page.name}`);
    expect(parseRoute(hash)).toEqual({ name: page.name });
    expect(findPage(page.name)?.view).toBe(page.view);
  });

  it('lets no two features claim one route, and none a route of the window itself', () => {
    const names = pages.map((p) => p.name);
    expect(new Set(names).size).toBe(names.length);
    // The window's own routes: `#/`, `#/s/…`, `#/new/…`, `#/settings`.
    for (const own of ['home', 'session', 'draft', 'settings', 's', 'new']) expect(names).not.toContain(own);
  });

  it('gives each feature one id and each pushed event one listener', () => {
    const ids = features.map((f) => f.id);
    expect(new Set(ids).size).toBe(ids.length);
    const events = [...Object.values(EVENTS), ...features.flatMap((f) => Object.keys(f.events ?? {}))];
    expect(new Set(events).size).toBe(events.length);
  });

  it.each([['#/nope'], ['#/tfs/more'], ['#/TFS'], ['#/']])('takes the unknown address %s for the start view', (hash) => {
    expect(parseRoute(hash)).toEqual({ name: 'home' });
  });

  it('puts the page links in the title bar in the table order, before the settings button', () => {
    const html = renderToStaticMarkup(<AppView connected name="Corvane" version="1" loadError={null} />);
    const links = [...html.matchAll(/data-testid="open-([a-z-]+)"[^>]*>([^<]*)</g)].map((m) => [m[1], m[2]]);
    const expected = pages.filter((p) => p.headerLink).map((p) => [p.name, p.headerLink]);
    expect(links).toEqual([...expected, ['settings', '⚙']]);
    expect(expected).toEqual([
      ['extensions', '扩展中心'],
      ['experts', '专家'],
    ]);
  });
});
