// End-to-end checks of Corvane's own tools with the agent Corvane installs (its runtime from the
// real-agent suite's cache) and the mock model API on 127.0.0.1: every agent start is given
// Corvane's MCP server, and the model's call of its register_artifact tool
//   - needs no permission card, lists the Markdown file in the results tab without a reload, and
//     the agent hears "registered"; choosing the result shows its text;
//   - for a path that leaves the project is refused with the host action's own text, which the
//     agent hands back to the model as the tool's error, and nothing is listed;
//   - the start's secret appears in none of Corvane's files (logs, database, trace) nor in its
//     standard error.

import { lstat, mkdir, readFile, readdir, realpath, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { openProjectByPath, stopSuite, suiteShots, useMockEndpoint } from './chat.mjs';
import { startSuitePage } from './suite-start.mjs';
import { agentTurns, linkRuntimeCache, provision, scenarioEnv, waitForRuntime } from './real-agent.mjs';
import { runtimeCacheDir } from '../peers/runtime-cache.mjs';

const TOOL = 'mcp__corvane__register_artifact';
const REPORT_TEXT = '# 迁移报告\n\n数据库已迁移到新集群。\n';
const OUTSIDE_TEXT = 'Project path resolves outside project root';

function turns() {
  return [
    {
      when: 'Register the migration report.',
      replies: [
        { tool: { id: 'toolu_host_report', name: TOOL, input: { path: 'docs/report.md', title: '迁移报告' } } },
        { text: 'The migration report is registered.' },
      ],
    },
    {
      when: 'Register the file beside the project.',
      replies: [
        { tool: { id: 'toolu_host_outside', name: TOOL, input: { path: '../outside.md', title: '项目之外' } } },
        { text: 'The file beside the project was refused.' },
      ],
    },
  ];
}

const SECRET = /Bearer [0-9a-f]{64}/;

/** The files below `dir` (links not followed) whose bytes hold the secret's form. */
async function filesWithSecret(dir) {
  const found = [];
  const walk = async (d) => {
    for (const name of await readdir(d).catch(() => [])) {
      const file = path.join(d, name);
      const st = await lstat(file).catch(() => null);
      if (!st || st.isSymbolicLink()) continue;
      if (st.isDirectory()) await walk(file);
      else if (st.isFile() && SECRET.test((await readFile(file)).toString('latin1'))) found.push(file);
    }
  };
  await walk(dir);
  return found;
}

/** The tool result the agent sent the model for the tool call `id`, from the mock's request log. */
async function toolResultOf(base, id) {
  const requests = await (await fetch(`${base}/__requests`)).json();
  for (const r of requests.reverse()) {
    if (r.path !== '/v1/messages') continue;
    const body = JSON.parse(r.body);
    for (const m of body.messages ?? [])
      for (const c of Array.isArray(m.content) ? m.content : [])
        if (c.type === 'tool_result' && c.tool_use_id === id) {
          const text = typeof c.content === 'string' ? c.content : (c.content ?? []).map((x) => x.text ?? '').join('');
          return { text, isError: c.is_error === true, tools: (body.tools ?? []).map((t) => t.name), raw: r.body.length > 4000 ? `${r.body.slice(0, 2000)} … ${r.body.slice(-2000)}` : r.body };
        }
  }
  return null;
}

export async function hostToolsSuite(h) {
  const { check, assert, log, makeSandbox, waitForTestId } = h;
  const cacheDir = runtimeCacheDir();
  await provision(h, cacheDir);
  const sandbox = await makeSandbox();
  await linkRuntimeCache(sandbox, cacheDir);
  const env = scenarioEnv(h, sandbox);
  await mkdir(path.join(sandbox.root, 'project', 'docs'), { recursive: true });
  const projectDir = await realpath(path.join(sandbox.root, 'project'));
  await writeFile(path.join(projectDir, 'docs', 'report.md'), REPORT_TEXT);
  await writeFile(path.join(sandbox.root, 'outside.md'), '# 项目之外\n');

  let corvane = null;
  let browser = null;
  const mockApi = h.startMockModelApi();
  const problems = [];
  const { shots, shot } = await suiteShots(h, 'host-tools');
  const { waitTurn, saved, idle, send } = agentTurns(() => corvane);
  const cardSeen = (page) => page.evaluate(() => window.__hostToolsCards ?? 0);

  try {
    const base = await mockApi.ready;
    const posted = await fetch(`${base}/__turns`, { method: 'POST', body: JSON.stringify(turns()) });
    assert(posted.ok, `the mock refused the turns: ${posted.status}`);
    const { target, page } = await startSuitePage(h, 'host-tools', 'with the runtime from the cache', {
      env, viewport: { width: 1280, height: 860 }, problems,
      keep: { corvane: (c) => (corvane = c), browser: (b) => (browser = b) },
    });
    // Counts every permission card that appears, however briefly.
    await page.addInitScript(() => {
      window.__hostToolsCards = 0;
      new MutationObserver((records) => {
        for (const r of records)
          for (const n of r.addedNodes)
            if (n.nodeType === 1 && (n.matches?.('[data-testid="permission-card"]') || n.querySelector?.('[data-testid="permission-card"]')))
              window.__hostToolsCards++;
      }).observe(document, { childList: true, subtree: true });
    });

    await check(
      'host-tools: the project opens with the mock endpoint and its results tab is empty',
      async () => {
        await page.goto(target.url, { waitUntil: 'load' });
        await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list');
        await waitForRuntime(h, page, h.UI_TIMEOUT_MS);
        await useMockEndpoint(h, page, mockApi);
        await openProjectByPath(h, page, projectDir);
        await page.click('[data-testid="project-tab-results"]');
        await waitForTestId(page, 'project-results-tab', (sel) => document.querySelector(sel) !== null, 'the results tab');
        const items = await page.locator('[data-testid="results-item"]').count();
        assert(items === 0, `the new project lists ${items} results`);
      },
      { isFatal: true },
    );

    await check('host-tools: the model registers a result with the tool, without a card, and it is listed at once', async () => {
      await send(page, 'Register the migration report.');
      await waitTurn(
        page,
        'the registered result in the results tab',
        (sel) => [...document.querySelectorAll(sel)].some((li) => li.textContent.includes('迁移报告') && li.textContent.includes('docs/report.md')),
        '[data-testid="results-item"]',
      );
      await saved(page, 'The migration report is registered.', 'the turn after the tool');
      await idle(page, 'the registering turn closed');
      const availability = await page.getAttribute('[data-testid="results-item"]', 'data-availability');
      assert(availability === 'available', `the result is ${availability}`);
      const result = await toolResultOf(base, 'toolu_host_report');
      assert(result, 'the agent sent the model no result of the tool call');
      assert(result.tools.includes(TOOL), `the agent offered the model ${result.tools.join(', ')}: ${result.raw}`);
      assert(!result.isError && result.text.includes('"status":"registered"'), `the tool answered ${JSON.stringify(result)}`);
      const cards = await cardSeen(page);
      assert(cards === 0, `${cards} permission card(s) asked about Corvane's own tool`);
      await shot(page, 'registered');
    });

    await check('host-tools: choosing the registered result shows its text', async () => {
      await page.click('[data-testid="results-item"] button');
      await waitForTestId(page, 'results-shown-text', (sel) => document.querySelector(sel)?.textContent.includes('数据库已迁移到新集群'), 'the result text');
      await shot(page, 'opened');
    });

    await check('host-tools: a path beside the project is refused with the host action text and nothing is listed', async () => {
      await send(page, 'Register the file beside the project.');
      await saved(page, 'The file beside the project was refused.', 'the turn after the refused tool');
      await idle(page, 'the refused turn closed');
      const result = await toolResultOf(base, 'toolu_host_outside');
      assert(result, 'the agent sent the model no result of the refused call');
      assert(result.isError && result.text.includes(OUTSIDE_TEXT) && result.text.includes('"status":"error"'), `the tool answered ${JSON.stringify(result)}`);
      const titles = await page.evaluate(() => [...document.querySelectorAll('[data-testid="results-item"]')].map((li) => li.textContent));
      assert(titles.length === 1 && !titles.some((t) => t.includes('项目之外')), `the results tab lists ${JSON.stringify(titles)}`);
      const cards = await cardSeen(page);
      assert(cards === 0, `${cards} permission card(s) asked about Corvane's own tool`);
      await shot(page, 'refused');
    });

    await check("host-tools: the start's secret is in none of Corvane's files nor its standard error", async () => {
      const found = [];
      for (const dir of [sandbox.dirs.XDG_DATA_HOME, sandbox.dirs.XDG_CONFIG_HOME, sandbox.dirs.XDG_CACHE_HOME]) found.push(...(await filesWithSecret(dir)));
      assert(found.length === 0, `the secret is stored in ${found.join(', ')}`);
      assert(!SECRET.test(corvane.stderr), 'the secret is in the standard error');
    });

    await check('host-tools: the page logged no errors', async () => {
      assert(problems.length === 0, problems.join('\n'));
      log(`# host-tools screenshots: ${shots.length} under ${h.artifacts}`);
    });
  } finally {
    await stopSuite(h, { mockApi, browser, corvane, sandbox });
  }
}
