// The start of a window suite: its Corvane and a Chromium page on it, watched for errors.

import { watchPage } from './chat.mjs';

/**
 * Starts Corvane in `env` and a page of `viewport` on it, as the suite's two fatal checks
 * "`name`: corvane starts `how`" (no more than "corvane starts" when `how` is empty) and
 * "`name`: chromium starts". The browser context gets the page time-out; the page's errors go
 * to `problems`. `keep.corvane(c)` and `keep.browser(b)` hear of each as soon as it exists, so
 * that the suite stops them whatever fails next.
 * Answers { target (Corvane's first address), context, page }.
 */
export async function startSuitePage(h, name, how, { env, viewport, problems, keep }) {
  const target = await h.check(
    how ? `${name}: corvane starts ${how}` : `${name}: corvane starts`,
    async () => {
      const corvane = new h.Corvane(h.BIN, env);
      keep.corvane(corvane);
      return corvane.waitForUrl(h.URL_TIMEOUT_MS);
    },
    { isFatal: true },
  );
  const browser = await h.check(`${name}: chromium starts`, () => h.launchBrowser(), { isFatal: true });
  keep.browser(browser);
  const context = await browser.newContext({ viewport });
  context.setDefaultTimeout(h.PAGE_TIMEOUT_MS);
  const page = await context.newPage();
  watchPage(page, problems);
  return { target, context, page };
}
