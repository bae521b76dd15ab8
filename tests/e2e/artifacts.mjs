// End-to-end check of a session's results, with a Corvane of its own in a fresh home and the
// ACP test agent as the real agent: the agent registers a Markdown file of the project through
// its register_artifact host action, the results tab lists it, and choosing it shows its text
// and records the opening.

import { mkdir, realpath, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { openProjectByPath, provisionAgent, stopSuite, suiteShots, useMockEndpoint } from './chat.mjs';
import { startSuitePage } from './suite-start.mjs';

const PLAN_TEXT = '# 发布计划\n\n先在测试环境验证。\n';

/** The test agent's scenario: its one turn registers `relativePath` as a result titled `title`. */
export function registeringScenario(relativePath, title) {
  return {
    initialize: {
      result: { protocolVersion: 1, agentCapabilities: { loadSession: true }, authMethods: [{ id: 'gateway', name: 'gateway' }] },
    },
    prompts: [
      [
        { hostAction: { action: 'register_artifact', arguments: { path: relativePath, title }, report: true } },
        { text: '\n\n成果已登记。' },
        { stopReason: 'end_turn' },
      ],
    ],
  };
}

export async function artifactsSuite(h) {
  const { check, assert, makeSandbox, pageIpc, waitForTestId } = h;
  const sandbox = await makeSandbox();
  const env = { ...h.baseEnv, ...sandbox.dirs };
  await mkdir(path.join(sandbox.root, 'project', 'docs'), { recursive: true });
  const projectDir = await realpath(path.join(sandbox.root, 'project'));
  await writeFile(path.join(projectDir, 'docs', 'plan.md'), PLAN_TEXT);
  await provisionAgent(h, sandbox, registeringScenario('docs/plan.md', '发布计划'));

  let corvane = null;
  let browser = null;
  const mockApi = h.startMockModelApi();
  const problems = [];
  const { shot } = await suiteShots(h, 'artifacts');
  try {
    const { target, page } = await startSuitePage(h, 'artifacts', 'in a home with a provisioned agent runtime', {
      env, viewport: { width: 1280, height: 860 }, problems,
      keep: { corvane: (c) => (corvane = c), browser: (b) => (browser = b) },
    });

    await check(
      'artifacts: a project with the agent is open and its results tab is empty',
      async () => {
        await page.goto(target.url, { waitUntil: 'load' });
        await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list');
        await useMockEndpoint(h, page, mockApi);
        await openProjectByPath(h, page, projectDir);
        await page.click('[data-testid="project-tab-results"]');
        await waitForTestId(page, 'project-results-tab', (sel) => document.querySelector(sel) !== null, 'the results tab');
        const items = await page.locator('[data-testid="results-item"]').count();
        assert(items === 0, `the new project lists ${items} results`);
      },
      { isFatal: true },
    );

    await check('artifacts: an artifact the agent registers appears in the results tab without a reload', async () => {
      await page.fill('[data-testid="composer-input"]', '登记成果');
      await page.press('[data-testid="composer-input"]', 'Enter');
      await waitForTestId(
        page,
        'results-item',
        (sel) => [...document.querySelectorAll(sel)].some((li) => li.textContent.includes('发布计划') && li.textContent.includes('docs/plan.md')),
        'the registered artifact in the results tab',
      );
      const availability = await page.getAttribute('[data-testid="results-item"]', 'data-availability');
      assert(availability === 'available', `the artifact is ${availability}`);
      await waitForTestId(page, 'message', (sel) => [...document.querySelectorAll(sel)].some((m) => m.textContent.includes('成果已登记')), 'the turn saved');
      const text = await page.evaluate(() => [...document.querySelectorAll('[data-testid="message"]')].map((m) => m.textContent).join('\n'));
      assert(text.includes('"status":"registered"'), 'the agent was not told the artifact was registered');
    });

    await check('artifacts: choosing the artifact shows its text and records the opening', async () => {
      await page.click('[data-testid="results-item"] button');
      await waitForTestId(page, 'results-shown-text', (sel) => document.querySelector(sel)?.textContent.includes('先在测试环境验证'), 'the artifact text');
      await shot(page, 'shown');
      const sid = await page.evaluate(() => document.querySelector('[data-testid="chat-view"]')?.dataset.session);
      // The opening is recorded after the text was drawn: asked until it shows, within the limit.
      const listed = await pageIpc(
        page,
        new Function(
          'call',
          `return (async () => {
            for (;;) {
              const r = await call('artifact_list', { session_id: ${JSON.stringify(sid)} });
              if (!r.ok || r.result[0]?.lastOpenedAt) return r;
              await new Promise((done) => setTimeout(done, 50));
            }
          })()`,
        ),
        'the recorded opening',
      );
      assert(listed.ok && typeof listed.result[0].lastOpenedAt === 'string', `artifact_list answered ${JSON.stringify(listed)}`);
    });

    await check('artifacts: the page logged no errors and no policy violations', async () => {
      assert(problems.length === 0, problems.join('\n'));
    });
  } finally {
    await stopSuite(h, { mockApi, browser, corvane, sandbox });
  }
}
