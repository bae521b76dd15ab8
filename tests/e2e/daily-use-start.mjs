// The start of each section of the daily-use suite: a sandbox of its own with the runtime from
// the real-agent suite's cache, a project folder, the mock model API on 127.0.0.1, Corvane, and a
// Chromium page watched for errors; everything is stopped when the section ends, however it ends.

import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { stopSuite, suiteShots, watchPage } from './chat.mjs';
import { linkRuntimeCache, scenarioEnv } from './real-agent.mjs';
import { runtimeCacheDir } from '../peers/runtime-cache.mjs';

/**
 * Runs `body(s)` as the section `name` (the prefix of its checks and of its screenshots).
 *
 * Options: `env` (added to the scenario's environment), `viewport`, `context` (more options of
 * the browser context), `setup({ sandbox, projectDir })` before anything starts, and
 * `beforeStart({ base, projectDir, sandbox })` once the mock answers, before Corvane starts.
 *
 * `s` holds sandbox, env, projectDir, mockApi, base (the mock's address), target (Corvane's
 * first address), browser, context, page, problems (the page's errors), shots and shot, and
 * corvane() (the Corvane running now) and restart(between) (Corvane stopped, `between()` run
 * while it is down, Corvane started again; its new address).
 */
export async function dailyUseSection(h, name, options, body) {
  const { env: extra = {}, viewport = { width: 1400, height: 860 }, context: contextOptions = {}, setup, beforeStart } = options;
  const { check, makeSandbox, Corvane, launchBrowser } = h;
  const sandbox = await makeSandbox();
  await linkRuntimeCache(sandbox, runtimeCacheDir());
  const env = { ...scenarioEnv(h, sandbox), ...extra };
  const projectDir = path.join(sandbox.root, 'project');
  await mkdir(projectDir, { recursive: true });

  let corvane = null;
  let browser = null;
  const mockApi = h.startMockModelApi();
  try {
    if (setup) await setup({ sandbox, projectDir });
    const problems = [];
    const { shots, shot } = await suiteShots(h, name);
    const base = await mockApi.ready;
    if (beforeStart) await beforeStart({ base, projectDir, sandbox });
    const start = async () => {
      corvane = new Corvane(h.BIN, env);
      return corvane.waitForUrl(h.URL_TIMEOUT_MS);
    };
    const target = await check(`${name}: corvane starts with the runtime from the cache`, start, { isFatal: true });
    browser = await check(`${name}: chromium starts`, () => launchBrowser(), { isFatal: true });
    if (!target || !browser) return;
    const context = await browser.newContext({ viewport, ...contextOptions });
    context.setDefaultTimeout(h.PAGE_TIMEOUT_MS);
    const page = await context.newPage();
    watchPage(page, problems);
    const restart = async (between) => {
      await corvane.terminate(h.EXIT_TIMEOUT_MS);
      if (between) await between();
      return start();
    };
    await body({ sandbox, env, projectDir, mockApi, base, target, browser, context, page, problems, shots, shot, corvane: () => corvane, restart });
  } finally {
    await stopSuite(h, { mockApi, browser, corvane, sandbox });
  }
}

/**
 * The helpers of one section: a fatal check ends that section's checks only, and a section that
 * fails outside its checks is reported under "<name> harness" while the next section still runs.
 */
export async function runSections(h, sections) {
  for (const [name, section] of sections) {
    let fatal = false;
    const check = async (what, fn, { isFatal = false } = {}) => {
      if (fatal) return undefined;
      let failed = false;
      const value = await h.check(what, async () => {
        try {
          return await fn();
        } catch (error) {
          failed = true;
          throw error;
        }
      });
      if (failed && isFatal) fatal = true;
      return value;
    };
    try {
      await section({ ...h, check });
    } catch (error) {
      await h.check(`${name} harness`, () => {
        throw error;
      });
    }
  }
}
