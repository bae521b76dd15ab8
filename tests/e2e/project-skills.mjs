// End-to-end check of a project that carries a skill of its own (.claude/skills/review): the
// composer's slash picker lists it, and the first prompt's agent start-up goes through the
// runtime resources phase (the project's preparation, seen in the connection diagnostics) without
// a refusal and the agent answers. Run by run.mjs with a Corvane of its own in a fresh home; the
// agent is the ACP test agent.

import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { openProjectByPath, provisionAgent, stopSuite, suiteShots, useMockEndpoint, waitUntil, watchPage } from './chat.mjs';
import { ACK_INITIALIZE } from './queue.mjs';


export async function projectSkillsSuite(h) {
  const { check, assert, log, makeSandbox, Corvane, waitForTestId, launchBrowser } = h;
  const sandbox = await makeSandbox();
  const env = { ...h.baseEnv, ...sandbox.dirs };
  const projectDir = path.join(sandbox.root, 'project');
  const skillDir = path.join(projectDir, '.claude', 'skills', 'review');
  await mkdir(skillDir, { recursive: true });
  await writeFile(path.join(skillDir, 'SKILL.md'), '---\nname: review\ndescription: 审阅当前改动并给出意见\n---\n\n# 审阅\n');
  const { recordFile } = await provisionAgent(h, sandbox, {
    initialize: ACK_INITIALIZE,
    prompts: [[{ chunks: ['Skill', ' answer'], delayMs: 20 }, { stopReason: 'end_turn' }]],
  });
  const diagnosticsFile = path.join(sandbox.dirs.XDG_RUNTIME_DIR, 'corvane', 'corvane-acp-stderr.log');
  // The connection diagnostics of one kind written so far.
  const diagnostics = async (kind) =>
    (await readFile(diagnosticsFile, 'utf8').catch(() => ''))
      .split('\n')
      .filter((l) => l.includes(`"${kind}"`))
      .map((l) => { try { return JSON.parse(l); } catch { return null; } })
      .filter((r) => r?.event === 'connection_diagnostic' && r.kind === kind);
  const waitFor = (what, probe) => waitUntil(h, what, probe);

  let corvane = null;
  let browser = null;
  const mockApi = h.startMockModelApi();
  const problems = [];
  const { shots, shot } = await suiteShots(h, 'project-skills');

  try {
    const target = await check(
      'project-skills: corvane starts',
      async () => {
        corvane = new Corvane(h.BIN, env);
        return corvane.waitForUrl(h.URL_TIMEOUT_MS);
      },
      { isFatal: true },
    );
    browser = await check('project-skills: chromium starts', () => launchBrowser(), { isFatal: true });
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    context.setDefaultTimeout(h.PAGE_TIMEOUT_MS);
    const page = await context.newPage();
    watchPage(page, problems);
    const input = '[data-testid="composer-input"]';

    await check(
      'project-skills: the project with a skill opens with the mock model API as the default endpoint',
      async () => {
        await page.goto(target.url, { waitUntil: 'load' });
        await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list');
        await useMockEndpoint(h, page, mockApi);
        await openProjectByPath(h, page, projectDir);
      },
      { isFatal: true },
    );

    await check('project-skills: the slash picker lists the project skill', async () => {
      await page.click(input);
      await page.keyboard.type('/');
      await waitForTestId(page, 'composer-picker', (sel) => document.querySelector(sel)?.dataset.loading === 'false', 'the skill picker');
      await waitForTestId(page, 'picker-item', (sel) => document.querySelector(`${sel}[data-skill="review"]`) !== null, 'the review skill');
      const text = await page.locator('[data-testid="picker-item"][data-skill="review"]').textContent();
      assert(text.includes('审阅当前改动并给出意见'), `the picker row reads ${text}`);
      await shot(page, 'skill-picker');
      await page.keyboard.press('Escape');
      await page.fill(input, '');
    });

    await check('project-skills: the first prompt starts the agent through the resources phase and is answered', async () => {
      // Every start-up phase the header shows, in order (a short phase may be rendered away).
      await page.evaluate(() => {
        window.startupPhases = [];
        const note = () => {
          const phase = document.querySelector('[data-testid="startup"]')?.dataset.phase;
          if (phase && window.startupPhases[window.startupPhases.length - 1] !== phase) window.startupPhases.push(phase);
        };
        new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-phase'] });
      });
      await page.fill(input, 'Review the change');
      await page.press(input, 'Enter');
      await waitForTestId(page, 'message', (sel) => [...document.querySelectorAll(sel)].some((m) => m.textContent.includes('Skill answer')), 'the answer');
      const phases = await page.evaluate(() => window.startupPhases);
      assert(!phases.includes('failed'), `the start-up failed: phases ${JSON.stringify(phases)}`);
      const starts = (await readFile(recordFile, 'utf8')).split('\n').filter((l) => l.includes('"session/new"')).map((l) => JSON.parse(l));
      assert(starts.length === 1 && starts[0].params.cwd === projectDir, `session/new went to ${JSON.stringify(starts.map((s) => s.params.cwd))}`);
      // The project's runtime was prepared (the resources phase) for this start.
      const prepared = await waitFor('the project preparation', async () => {
        const all = await diagnostics('preparation_consumer');
        return all.length > 0 ? all : null;
      });
      // The preparation went through the project's cache: its lookup is recorded, and completed.
      const caches = await waitFor('the preparation cache lookup', async () => {
        const all = await diagnostics('preparation_cache');
        return all.length > 0 ? all : null;
      });
      assert(caches.every((r) => r.fields.status === 'completed'), `a preparation failed: ${JSON.stringify(caches.map((r) => r.fields))}`);
      log(`# project-skills: phases ${JSON.stringify(phases)}, ${prepared.length} project preparation(s), ${caches.length} cache lookup(s)`);
      await shot(page, 'answered');
    });

    await check('project-skills: the page logged no errors', async () => {
      assert(problems.length === 0, problems.join('\n'));
      log(`# project-skills screenshots: ${shots.length} under ${h.artifacts}`);
    });
  } finally {
    await stopSuite(h, { mockApi, browser, corvane, sandbox });
  }
}
