// End-to-end checks of the chat window, run by run.mjs after its smoke checks with a
// Corvane of its own in a fresh home. The agent runtime is provisioned in that home before the
// launch: its "node" is a small script that runs the ACP test agent (tests/peers), so nothing
// is downloaded and the agent is a real ACP peer.
//
// Checks that need native commands which are not in this build yet say so and are skipped.

import { execFile } from 'node:child_process';
import { chmod, mkdir, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { openIpcSocket } from './ipcSocket.mjs';

const MESSAGES_FOR_LONG_SESSION = 10_000;
const STREAM_BYTES = 1024 * 1024;
const STREAM_DELTA_BYTES = 64;
const STREAM_FENCE_LINES = 1990;
const LONGEST_TASK_BUDGET_MS = 50;
// The long answers of the reload and crash checks: chunks the page must hold every one of.
const LONG_ANSWER_CHUNKS = Array.from({ length: 40 }, (_, i) => `part${String(i).padStart(2, '0')} `);

/**
 * Opens the first tool card `card` matches by its head and waits until the card says it is open.
 * Rows of the list are measured after they are drawn, so the list can still move between the
 * click's aim and the press (most of all on a busy machine): a press that missed is made again;
 * a card already open is left open.
 */
async function openToolCard(page, card) {
  const head = `${card} .tool-head`;
  for (let attempt = 0; attempt < 5; attempt++) {
    if ((await page.locator(head).first().getAttribute('aria-expanded')) === 'true') return;
    await page.locator(head).first().click();
    const opened = await page
      .waitForFunction((sel) => document.querySelector(sel)?.getAttribute('aria-expanded') === 'true', head, { timeout: 2000, polling: 50 })
      .then(() => true, () => false);
    if (opened) return;
  }
  throw new Error(`the tool card ${card} did not open after five clicks on its head`);
}

/** The CPUs this process may run on (its children inherit them): "0-3,8" as a list of numbers. */
async function allowedCpus() {
  const status = await readFile('/proc/self/status', 'utf8');
  const list = /^Cpus_allowed_list:\s*(\S+)/m.exec(status)?.[1] ?? '';
  const cpus = new Set();
  for (const part of list.split(',')) {
    const [a, b] = part.split('-').map(Number);
    if (Number.isInteger(a)) for (let c = a; c <= (Number.isInteger(b) ? b : a); c++) cpus.add(c);
  }
  return cpus;
}

/**
 * CPU ticks (busy and all) of the CPUs this suite runs on, and of this process with its
 * descendants. Only those CPUs count: on a machine whose other cores are busy with other work
 * (a build pinned elsewhere), the page's cores can still be quiet.
 */
async function cpuTicks() {
  const stat = await readFile('/proc/stat', 'utf8');
  const cpus = await allowedCpus();
  let all = 0;
  let busy = 0;
  for (const m of stat.matchAll(/^cpu(\d+)\s+(.*)$/gm)) {
    if (cpus.size > 0 && !cpus.has(Number(m[1]))) continue;
    // user nice system idle iowait irq softirq steal
    const f = m[2].trim().split(/\s+/).map(Number);
    const total = f.slice(0, 8).reduce((x, y) => x + y, 0);
    all += total;
    busy += total - f[3] - f[4];
  }
  const procs = new Map();
  for (const name of await readdir('/proc').catch(() => [])) {
    if (!/^\d+$/.test(name)) continue;
    const text = await readFile(`/proc/${name}/stat`, 'utf8').catch(() => null);
    if (!text) continue;
    // The name (field 2) may hold spaces: fields are counted after its closing parenthesis.
    const rest = text.slice(text.lastIndexOf(')') + 2).split(' ');
    procs.set(Number(name), { ppid: Number(rest[1]), ticks: Number(rest[11]) + Number(rest[12]) });
  }
  const ours = new Set([process.pid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, p] of procs)
      if (!ours.has(pid) && ours.has(p.ppid)) {
        ours.add(pid);
        grew = true;
      }
  }
  let mine = 0;
  for (const pid of ours) mine += procs.get(pid)?.ticks ?? 0;
  return { all, busy, mine };
}

/**
 * Watches the suite's CPUs from now until `stop()`, which returns the share of them that other
 * work took meanwhile (0: only this suite's processes ran; 1: they were busy with other work all along).
 */
async function watchOtherLoad() {
  const start = await cpuTicks();
  return async () => {
    const end = await cpuTicks();
    const all = end.all - start.all;
    return all > 0 ? Math.max(0, end.busy - start.busy - (end.mine - start.mine)) / all : 0;
  };
}

// Other work may take this share of the suite's CPUs while a time is measured, and the time still
// be held to its goal.
const QUIET_SHARE = 0.1;

/**
 * Whether a measured time that missed its goal fails the suite. A time is wall time: where other
 * work shared the suite's cores (the native suites compiling beside this one, as `make test` runs
 * them), the page waited for a core, and the time says more about the machine than about the page.
 * So a goal holds where the cores were quiet; elsewhere the time is printed with how busy they
 * were. CORVANE_E2E_PERF_BUDGETS=1 holds every goal whatever the load, =0 none.
 */
function budgetsEnforced(otherLoad) {
  const forced = process.env.CORVANE_E2E_PERF_BUDGETS;
  if (forced === '1') return true;
  if (forced === '0') return false;
  return otherLoad < QUIET_SHARE;
}

/** Writes a runtime that the sidecar check takes as installed: marks and binaries per package. */
export async function provisionRuntime({ home, manifestFile, nodeBin, agentScript, scenarioFile, recordFile }) {
  const manifest = JSON.parse(await readFile(manifestFile, 'utf8'));
  const platform = 'linux-x64';
  const root = path.join(home, '.corvane', 'sidecars');
  for (const [name, spec] of Object.entries(manifest.packages)) {
    const dir = path.join(root, name, spec.version, platform);
    const npm = (spec.archive_layout ?? 'npm_package') === 'npm_package';
    const rel = name === 'node' ? (npm ? 'package/bin/node' : 'node') : npm ? 'package/claude' : 'claude';
    const bin = path.join(dir, rel);
    await mkdir(path.dirname(bin), { recursive: true });
    const script =
      name === 'node'
        ? // The agent is started as `node <agent entry> ...`: the entry is replaced by the test agent.
          `#!/bin/sh\nif [ "$1" = "--version" ]; then echo v${spec.version}; exit 0; fi\nshift\nexec ${nodeBin} ${agentScript} --scenario ${scenarioFile} --record ${recordFile}\n`
        : `#!/bin/sh\necho "${spec.version} (Claude Code)"\n`;
    await writeFile(bin, script);
    await chmod(bin, 0o755);
    await writeFile(path.join(dir, '.corvane-complete'), `${spec.checksums[platform]}\n`);
  }
}

/** The scenario of the test agent: one action list per prompt, in order. */
function agentScenario(holdFile, midAnswerHold, crashHold) {
  const half = LONG_ANSWER_CHUNKS.length / 2;
  return {
    // As the real adapter does: it takes the endpoint's credentials from the client (the gateway
    // method) and can restore a stored session.
    initialize: {
      result: { protocolVersion: 1, agentCapabilities: { loadSession: true }, authMethods: [{ id: 'gateway', name: 'gateway' }] },
    },
    // A new session names its models, as the adapter's does: the header offers them.
    sessionId: 'chat-session',
    newSession: {
      result: {
        sessionId: 'chat-session',
        configOptions: [
          {
            id: 'model',
            name: 'Model',
            category: 'model',
            type: 'select',
            currentValue: 'claude-sonnet-4-6',
            options: [
              { value: 'claude-sonnet-4-6', name: 'Sonnet' },
              { value: 'claude-opus-4-6', name: 'Opus' },
            ],
          },
        ],
      },
    },
    prompts: [
      [
        { thought: 'Looking at the file first.' },
        { plan: [
          { content: 'Read the file', priority: 'high', status: 'completed' },
          { content: 'Fix the greeting', priority: 'medium', status: 'in_progress' },
        ] },
        {
          toolCall: {
            toolCallId: 'edit-1',
            title: 'Edit src/hello.ts',
            kind: 'edit',
            status: 'pending',
            rawInput: { file_path: 'src/hello.ts', old_string: 'const greeting = "helo";\n', new_string: 'const greeting = "hello";\n' },
            // The adapter names the tool on the tool call itself.
            _meta: { claudeCode: { toolName: 'Edit' } },
          },
        },
        { toolUpdate: { toolCallId: 'edit-1', status: 'completed' } },
        { chunks: ['The ', 'greeting ', 'is ', 'fixed', ': `hello`.'], delayMs: 20 },
        { stopReason: 'end_turn' },
      ],
      [{ usage: { used: 1200, size: 200000 } }, { chunks: ['Working', ' on it'], delayMs: 20 }, { hold: { file: holdFile } }],
      // A 40-chunk answer that waits in its middle (a page reloads there) and then goes on.
      [
        { chunks: LONG_ANSWER_CHUNKS.slice(0, half), delayMs: 10 },
        { hold: { file: midAnswerHold } },
        { chunks: LONG_ANSWER_CHUNKS.slice(half), delayMs: 10 },
        { stopReason: 'end_turn' },
      ],
      // A 40-chunk answer whose turn never ends: Corvane is killed during it.
      [{ chunks: LONG_ANSWER_CHUNKS, delayMs: 10 }, { hold: { file: crashHold } }],
    ],
  };
}

/** Numbered screenshots of a suite (`<prefix>-NN-<name>.png`); an earlier run's are removed first. */
export async function suiteShots(h, prefix) {
  const shots = [];
  // Screenshots of an earlier run would pass for this run's.
  const earlier = new RegExp(`^${prefix}-\\d+-.*\\.png$`);
  for (const old of await readdir(h.artifacts).catch(() => [])) {
    if (earlier.test(old)) await rm(path.join(h.artifacts, old), { force: true });
  }
  const shot = async (page, name) => {
    const file = path.join(h.artifacts, `${prefix}-${String(shots.length + 1).padStart(2, '0')}-${name}.png`);
    await mkdir(h.artifacts, { recursive: true });
    await page.screenshot({ path: file, timeout: h.PAGE_TIMEOUT_MS });
    shots.push(file);
  };
  return { shots, shot };
}

/** Collects a page's errors and console errors (a refused WebSocket while the link is down is none). */
export function watchPage(page, problems) {
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    if (/WebSocket connection to .* failed/.test(msg.text())) return;
    problems.push(`console error: ${msg.text()}`);
  });
}

/** Writes the test agent's scenario into the sandbox and provisions the runtime that runs it. */
export async function provisionAgent(h, sandbox, scenario) {
  const scenarioFile = path.join(sandbox.root, 'scenario.json');
  const recordFile = path.join(sandbox.root, 'agent-record.jsonl');
  await writeFile(scenarioFile, JSON.stringify(scenario));
  await provisionRuntime({
    home: sandbox.dirs.HOME,
    manifestFile: h.manifestFile,
    nodeBin: process.execPath,
    agentScript: path.join(h.peersDir, 'acp-test-agent.mjs'),
    scenarioFile,
    recordFile,
  });
  return { scenarioFile, recordFile };
}

/**
 * Ends a window suite: the mock model API, the browser and Corvane, as far as they started, then
 * removes its home (a run leaves nothing in the temp folder).
 */
export async function stopSuite(h, { mockApi, browser, corvane, sandbox }) {
  mockApi.stop();
  await h.withTimeout(browser?.close() ?? Promise.resolve(), 10_000, 'browser close').catch(() => undefined);
  if (corvane?.started) await corvane.terminate(h.EXIT_TIMEOUT_MS).catch(() => undefined);
  await corvane?.kill();
  if (sandbox) await rm(sandbox.root, { recursive: true, force: true }).catch(() => undefined);
}

/** Makes an endpoint on the mock model API the default, so that a prompt has a model to go to; answers the settings. */
export async function useMockEndpoint(h, page, mockApi) {
  const { assert, pageIpc, waitForTestId } = h;
  const base = await mockApi.ready;
  const out = await pageIpc(
    page,
    new Function('call', `return (async () => {
      const record = { id: '', name: 'Mock API', url: ${JSON.stringify(base)}, apiKey: 'test-key', protocol: 'anthropic',
        status: 'unverified', latency: null, models: [], defaultModel: '', defaultSubagentModel: '' };
      const saved = await call('endpoint_save', { endpoint: record, set_as_default: false });
      if (!saved.ok) return saved;
      const models = await call('endpoint_discover_models', { id: saved.result.id });
      if (!models.ok) return models;
      const made = await call('endpoint_save', { endpoint: { ...saved.result, apiKey: '', models: models.result,
        defaultModel: 'claude-sonnet-4-6', defaultSubagentModel: 'claude-sonnet-4-6' }, set_as_default: true });
      if (!made.ok) return made;
      return call('settings_get_all', {});
    })()`),
    'endpoint set-up',
  );
  assert(out.ok && out.result.defaultModel === 'claude-sonnet-4-6', `the default settings are ${JSON.stringify(out)}`);
  await page.reload({ waitUntil: 'load' });
  await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list after the reload');
  return out.result;
}

/** Opens a project folder through the sidebar's path field; its session opens with it. */
// The predicate runs in the page, where a closure's variables do not exist: the values are written into it.
export const inPage = (body, values) =>
  new Function('sel', `const v = ${JSON.stringify(values)}; return (${body})(sel, v);`);

/** The session starts (session/new, or session/load after a reload) Corvane sent the test agent, in order. */
// The agent appends while the suite reads: a last line without its newline is still being
// written and is left for the next read.
export async function recordedSessionStarts(recordFile) {
  const text = await readFile(recordFile, 'utf8').catch(() => '');
  return text
    .slice(0, text.lastIndexOf('\n') + 1)
    .split('\n')
    .filter((l) => l.includes('"session/new"') || l.includes('"session/load"'))
    .map((l) => JSON.parse(l))
    .filter((m) => m.method === 'session/new' || m.method === 'session/load');
}

/** Waits until `probe` answers something truthy (and answers it), up to the UI time limit. */
/**
 * The records a peer appends to `file`, one JSON object per line, oldest first; none while the
 * file is not there yet. The peer writes while the suite reads: a last line without its newline
 * is still being written and is left for the next read.
 */
export async function readRecords(file) {
  const text = await readFile(file, 'utf8').catch((e) => (e.code === 'ENOENT' ? '' : Promise.reject(e)));
  return text.slice(0, text.lastIndexOf('\n') + 1).split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

export async function waitUntil(h, what, probe) {
  const until = Date.now() + h.UI_TIMEOUT_MS;
  for (;;) {
    const got = await probe();
    if (got) return got;
    if (Date.now() > until) throw new Error(`${what} not seen within ${h.UI_TIMEOUT_MS} ms`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export async function openProjectByPath(h, page, projectDir) {
  const { waitForTestId } = h;
  await page.evaluate(() => (location.hash = '#/'));
  await page.fill('[data-testid="project-path"]', projectDir);
  await page.click('[data-testid="project-open"]');
  // Where the row stands depends on the other projects' latest activity, which may be later than this opening.
  await waitForTestId(page, 'project-row', inPage('(sel, v) => [...document.querySelectorAll(sel)].some((r) => r.dataset.path === v.path)', { path: projectDir }), `the project row of ${projectDir}`);
  await waitForTestId(page, 'chat-view', (sel) => (document.querySelector(sel)?.dataset.session ?? '') !== '', 'the session opened with the project');
  await waitForTestId(page, 'session-row', (sel) => document.querySelector(sel) !== null, 'the session in the sidebar');
}

/** The first file named `name` below `dir`, or null. */
async function findFile(dir, name) {
  for (const entry of await readdir(dir, { recursive: true }).catch(() => [])) {
    if (path.basename(entry) === name) return path.join(dir, entry);
  }
  return null;
}

export async function chatSuite(h) {
  const { check, assert, log, withTimeout, makeSandbox, Corvane, pageIpc, waitForTestId, launchBrowser } = h;
  const sandbox = await makeSandbox();
  const env = { ...h.baseEnv, ...sandbox.dirs };
  const holdFile = path.join(sandbox.root, 'release-hold');
  const midAnswerHold = path.join(sandbox.root, 'release-mid-answer');
  const crashHold = path.join(sandbox.root, 'never-released');
  const projectDir = path.join(sandbox.root, 'project');
  await mkdir(path.join(projectDir, 'src'), { recursive: true });
  await writeFile(path.join(projectDir, 'src', 'hello.ts'), 'const greeting = "helo";\n');
  await provisionAgent(h, sandbox, agentScenario(holdFile, midAnswerHold, crashHold));

  let corvane = null;
  let browser = null;
  const mockApi = h.startMockModelApi();
  const problems = [];
  const { shots, shot } = await suiteShots(h, 'chat');

  try {
    const target = await check(
      'chat: corvane starts in a home with a provisioned agent runtime',
      async () => {
        corvane = new Corvane(h.BIN, env);
        return corvane.waitForUrl(h.URL_TIMEOUT_MS);
      },
      { isFatal: true },
    );
    browser = await check('chat: chromium starts', () => launchBrowser(), { isFatal: true });

    let page;
    const watch = (p) => watchPage(p, problems);
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    context.setDefaultTimeout(h.PAGE_TIMEOUT_MS);

    await check(
      'chat: the window shows the sidebar and the runtime is ready',
      async () => {
        page = await context.newPage();
        watch(page);
        await page.goto(target.url, { waitUntil: 'load' });
        await waitForTestId(page, 'sidebar', (sel) => document.querySelector(sel) !== null, 'the sidebar');
        await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list');
        const status = await pageIpc(page, (call) => call('sidecar_status', {}), 'sidecar_status');
        const state = status.ok ? JSON.parse(status.result).state : status.error;
        assert(state === 'ready', `the agent runtime is ${state}`);
        assert((await page.locator('[data-testid="runtime-overlay"]').count()) === 0, 'the runtime overlay covers the chat');
        await shot(page, 'start');
      },
      { isFatal: true },
    );

    const commands = await pageIpc(
      page,
      async (call) => {
        const out = {};
        for (const cmd of ['project_open', 'project_list', 'chat_send', 'chat_stop']) {
          const r = await call(cmd, {});
          out[cmd] = !(r.ok === false && /^Command \S+ not found$/.test(r.error));
        }
        return out;
      },
      'command probe',
    );

    // A session with stored messages, made through the commands the page itself uses.
    const hostile = [
      'A table, some code, math and a diagram:',
      '',
      '| tool | result |',
      '|---|---|',
      '| grep | 3 hits |',
      '',
      '```ts',
      'export const answer: number = 42;',
      '```',
      '',
      'Energy: $E = mc^2$, and it costs $5 and $6.',
      '',
      '```mermaid',
      'graph TD; A[Start] --> B[Done]',
      '```',
      '',
      '<img src=x onerror="window.__pwned=1"> <script>window.__pwned=2</script>',
      '',
      '[link](javascript:window.__pwned=3) <svg onload="window.__pwned=4"></svg>',
      '',
      '- [x] done',
      '- [ ] todo',
    ].join('\n');

    let seeded = null;
    await check('chat: a stored session opens with its history rendered, hostile Markdown inert', async () => {
      seeded = await pageIpc(
        page,
        async (call) => {
          const s = await call('session_create', { title: '渲染检查', project_path: '/tmp' });
          if (!s.ok) return s;
          const id = s.result.id;
          const now = Date.now();
          const msg = (i, role, content, blocks) => ({
            id: crypto.randomUUID(),
            sessionId: id,
            role,
            content,
            tokensUsed: 0,
            createdAt: new Date(now + i).toISOString(),
            model: null,
            durationMs: null,
            timing: null,
            usage: null,
            blocks,
          });
          const user = await call('chat_save_message', { message: msg(0, 'user', 'Please render things') });
          if (!user.ok) return user;
          return { ok: true, id, answer: msg(1, 'assistant', '', null) };
        },
        'seed a session',
      );
      assert(seeded.ok, `seeding answered ${JSON.stringify(seeded)}`);
      const blocks = [
        { type: 'thinking', text: 'Let me see.', durationMs: 1200 },
        {
          type: 'tool_call', toolCallId: 't1', toolName: 'edit', exactToolName: 'Edit', title: 'Edit src/a.ts',
          input: JSON.stringify({ file_path: 'src/a.ts', old_string: 'let a = 1;\nlet b = 2;\n', new_string: 'let a = 1;\nlet b = 3;\n' }),
          output: null, status: 'completed', durationMs: 40,
        },
        { type: 'plan', entries: [{ content: 'Render', priority: 'high', status: 'completed' }] },
        { type: 'text', text: hostile },
        { type: 'turn_end', stopReason: 'end_turn' },
      ];
      const saved = await pageIpc(
        page,
        new Function('call', `return call('chat_save_message', { message: ${JSON.stringify({ ...seeded.answer, content: hostile, blocks })} })`),
        'save the answer',
      );
      assert(saved.ok, `chat_save_message answered ${JSON.stringify(saved)}`);
      const before = await page.evaluate(() => performance.getEntriesByType('resource').map((r) => r.name).filter((n) => /katex|mermaid/.test(n)).length);
      assert(before === 0, 'KaTeX or mermaid loaded before any message needed them');
      await page.evaluate((id) => (location.hash = `#/s/${id}`), seeded.id);
      await waitForTestId(page, 'message', (sel) => document.querySelectorAll(sel).length === 2, 'two messages');
      const until = async (what, fn) =>
        page.waitForFunction(fn, null, { timeout: h.UI_TIMEOUT_MS }).catch(async () => {
          const html = await page.evaluate(() => document.querySelector('[data-testid="message-list"]')?.innerHTML.replace(/<table[\s\S]*?<\/table>/, "").slice(1500, 5000));
          throw new Error(`${what} not seen within ${h.UI_TIMEOUT_MS} ms; the list holds ${html}`);
        });
      await until('the formula typeset by KaTeX', () => document.querySelector('.katex') !== null);
      await until('the diagram drawn by mermaid', () => document.querySelector('.mermaid-done svg') !== null);
      await openToolCard(page, '[data-testid="tool-card"]');
      await waitForTestId(page, 'diff-view', (sel) => document.querySelector(sel) !== null, 'the edit diff');
      const seen = await page.evaluate(() => ({
        pwned: window.__pwned,
        scripts: document.querySelectorAll('.markdown script, .markdown img:not([src^="data:"]), .markdown [onerror], .markdown [onload]').length,
        badLinks: [...document.querySelectorAll('.markdown a')].filter((a) => /^javascript:/i.test(a.getAttribute('href') ?? '')).length,
        cells: document.querySelectorAll('.markdown td').length,
        keyword: document.querySelector('.markdown code.language-ts .hljs-keyword') !== null,
        boxes: document.querySelectorAll('.markdown input[type=checkbox][disabled]').length,
        added: document.querySelectorAll('[data-testid="diff-view"] tr[data-kind="add"]').length,
        removed: document.querySelectorAll('[data-testid="diff-view"] tr[data-kind="del"]').length,
        plan: document.querySelector('[data-testid="plan"]')?.textContent ?? '',
        prices: document.querySelectorAll('.katex').length,
      }));
      assert(seen.pwned === undefined, `hostile Markdown ran script (${seen.pwned})`);
      assert(seen.scripts === 0 && seen.badLinks === 0, `hostile markup survived: ${JSON.stringify(seen)}`);
      assert(seen.cells === 2 && seen.keyword && seen.boxes === 2, `tables, code or task lists missing: ${JSON.stringify(seen)}`);
      assert(seen.added === 1 && seen.removed === 1, `the diff shows +${seen.added} −${seen.removed}`);
      assert(seen.plan.includes('Render'), 'the plan is missing');
      assert(seen.prices === 1, `${seen.prices} math formulas rendered; the prices must stay text`);
      await shot(page, 'history');
    });

    await check('chat: a streamed turn shows text, thinking, a tool diff and a plan, is saved, and survives a reload', async () => {
      assert(seeded?.ok, 'no session');
      const sid = seeded.id;
      const script = `async (call) => {
        let seq = 1000;
        const emit = (type, m) => call('plugin:event|emit', { event: 'acp://event', payload: JSON.stringify({ seq: seq++, connectionId: ${JSON.stringify(sid)}, instanceId: 1, type, ...m }) });
        const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
        await emit('status_changed', { status: 'prompting' });
        await emit('thinking', { thinkingText: 'Checking the greeting.' });
        await emit('plan_update', { entries: [{ content: 'Fix greeting', priority: 'high', status: 'in_progress' }] });
        await emit('tool_call', { toolCallId: 'e1', toolName: 'edit', exactToolName: 'Edit', toolTitle: 'Edit src/hello.ts', toolInput: JSON.stringify({ file_path: 'src/hello.ts', old_string: 'helo', new_string: 'hello' }) });
        await emit('tool_call_update', { toolCallId: 'e1', toolStatus: 'inprogress' });
        await emit('tool_call_update', { toolCallId: 'e1', toolStatus: 'completed', toolOutput: 'ok' });
        for (const w of ['Fixed ', 'the ', '**greeting**', '.']) { await emit('content_delta', { text: w }); await sleep(30); }
        await emit('usage_update', { used: 42000, size: 200000 });
        return { ok: true };
      }`;
      const streamed = await pageIpc(page, new Function(`return (${script})`)(), 'stream a turn');
      assert(streamed.ok, 'the stream failed');
      await waitForTestId(page, 'live-turn', (sel) => document.querySelector(sel)?.textContent?.includes('Fixed the greeting.'), 'the streamed text');
      // The usage comes after the text; its event may still be on its way to the page.
      await waitForTestId(page, 'usage', (sel) => document.querySelector(sel)?.textContent?.includes('42k'), 'the usage').catch(() => undefined);
      const live = await page.evaluate(() => ({
        thinking: document.querySelector('[data-testid="live-turn"] [data-testid="thinking"]') !== null,
        tool: document.querySelector('[data-testid="live-turn"] [data-testid="tool-card"]')?.dataset.status,
        plan: document.querySelector('[data-testid="live-turn"] [data-testid="plan"]')?.textContent ?? '',
        usage: document.querySelector('[data-testid="usage"]')?.textContent ?? '',
        busy: document.querySelector('[data-testid="chat-view"]')?.dataset.busy,
      }));
      assert(live.thinking && live.tool === 'completed' && live.plan.includes('Fix greeting'), `live turn: ${JSON.stringify(live)}`);
      assert(live.usage.includes('42k'), `usage shows "${live.usage}"`);
      await openToolCard(page, '[data-testid="live-turn"] [data-testid="tool-card"]');
      await waitForTestId(page, 'diff-view', (sel) => document.querySelectorAll(sel).length >= 2, 'the live diff');
      await shot(page, 'streaming');
      const ended = await pageIpc(
        page,
        new Function('call', `return call('plugin:event|emit', { event: 'acp://event', payload: JSON.stringify({ seq: 2000, connectionId: ${JSON.stringify(sid)}, instanceId: 1, type: 'turn_complete', stopReason: 'end_turn', usage: { inputTokens: 10, outputTokens: 20, cacheTokens: null } }) })`),
        'end the turn',
      );
      assert(ended.ok, 'turn_complete was not sent');
      await waitForTestId(page, 'message', (sel) => document.querySelectorAll(sel).length === 3, 'the saved turn in the history');
      await page.reload({ waitUntil: 'load' });
      await waitForTestId(page, 'message', (sel) => document.querySelectorAll(sel).length === 3, 'three messages after the reload');
      await waitForTestId(
        page,
        'message',
        (sel) => [...document.querySelectorAll(sel)].pop()?.textContent?.includes('Fixed the greeting.'),
        'the saved answer rendered after the reload',
      );
      await shot(page, 'reloaded');
    });

    await check(`chat: streaming ${STREAM_BYTES >> 20} MB in ${STREAM_DELTA_BYTES}-byte deltas keeps the page responsive`, async () => {
      assert(seeded?.ok, 'no session');
      const sid = seeded.id;
      const stopWatching = await watchOtherLoad();
      // CORVANE_E2E_FRAMES=1: also watch the long animation frames (what they were made of, logged
      // when the budget is missed); watching them costs the page a little on every script it runs.
      const watchFrames = process.env.CORVANE_E2E_FRAMES === '1';
      await page.evaluate((watchFrames) => {
        window.__longest = 0;
        window.__tasks = [];
        window.__longTasks = new PerformanceObserver((list) => {
          for (const e of list.getEntries()) {
            window.__longest = Math.max(window.__longest, e.duration);
            window.__tasks.push([Math.round(e.startTime), Math.round(e.duration)]);
          }
        });
        window.__longTasks.observe({ type: 'longtask' });
        window.__frames = [];
        window.__longFrames = null;
        if (!watchFrames) return;
        window.__longFrames = new PerformanceObserver((list) => {
          for (const f of list.getEntries()) {
            window.__frames.push({
              at: Math.round(f.startTime),
              ms: Math.round(f.duration),
              render: Math.round(f.renderStart ? f.startTime + f.duration - f.renderStart : 0),
              layout: Math.round(f.styleAndLayoutStart ? f.startTime + f.duration - f.styleAndLayoutStart : 0),
              scripts: f.scripts.map((x) => `${x.invoker} ${x.sourceFunctionName} ${Math.round(x.duration)}ms`).slice(0, 4),
            });
          }
        });
        try {
          window.__longFrames.observe({ type: 'long-animation-frame' });
        } catch {
          // A browser without the entry type: the long tasks alone are logged.
        }
      }, watchFrames);
      // The deltas come from a bare /ipc client on the main window's key (as the native side's
      // agent reader would emit them); a browser tab sending them would share the page's browser
      // and take most of a 2-core machine itself.
      const stream = async (call) => {
        const line = 'Streaming text with **bold**, `code` and more words to fill the line. ';
        const piece = line.slice(0, STREAM_DELTA_BYTES);
        const total = Math.ceil(STREAM_BYTES / piece.length);
        let seq = 5000;
        const started = performance.now();
        let waits = [];
        const emit = (fields) =>
          waits.push(call('plugin:event|emit', { event: 'acp://event', payload: JSON.stringify({ seq: seq++, connectionId: sid, instanceId: 1, ...fields }) }));
        const settle = async () => {
          const answers = await Promise.all(waits);
          waits = [];
          const failed = answers.find((a) => !a.ok);
          if (failed) throw new Error(`an emit failed: ${failed.error}`);
        };
        for (let i = 0; i < total; i++) {
          emit({ type: 'content_delta', text: i % 12 === 11 ? piece + '\n\n' : piece });
          if (i % 100 === 99) await settle();
        }
        // Then a long code fence: it shows as plain text at once and gets its colours later.
        const fence = '\n\n```ts\n' + Array.from({ length: STREAM_FENCE_LINES }, (_, i) => 'const value' + i + ' = compute(' + i + '); // step').join('\n') + '\n```\n';
        for (let at = 0, i = 0; at < fence.length; at += piece.length, i++) {
          emit({ type: 'content_delta', text: fence.slice(at, at + piece.length) });
          if (i % 100 === 99) await settle();
        }
        await settle();
        emit({ type: 'turn_complete', stopReason: 'end_turn', usage: null });
        await settle();
        return { ok: true, total, ms: performance.now() - started };
      };
      // CORVANE_E2E_PROFILE=<file.cpuprofile>: the page's CPU profile of the stream, for finding
      // what its long tasks are made of (open it in Chromium's DevTools).
      const profileTo = process.env.CORVANE_E2E_PROFILE;
      const cdp = profileTo ? await context.newCDPSession(page) : null;
      if (cdp) {
        await cdp.send('Profiler.enable');
        await cdp.send('Profiler.setSamplingInterval', { interval: 500 });
        await cdp.send('Profiler.start');
      }
      // CORVANE_E2E_TRACE=<file.json>: a Chromium trace of the stream (what the long tasks spend
      // their time on outside script: style, layout, paint, garbage collection).
      const traceTo = process.env.CORVANE_E2E_TRACE;
      if (traceTo)
        await context.browser().startTracing(page, {
          path: traceTo,
          categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8', 'v8.gc', 'blink.user_timing', 'toplevel'],
        });
      const token = (await context.cookies()).find((c) => c.name === 'corvane_token')?.value;
      assert(token, 'the page has no launch cookie');
      // When each step of the check ended (wall clock, as the long tasks' times are logged):
      // which step a long task fell in.
      const steps = [['start', Date.now()]];
      const sender = await openIpcSocket({ origin: new URL(page.url()).origin, windowKey: new URL(page.url()).searchParams.get('w'), token });
      let out;
      try {
        out = await withTimeout(stream((cmd, args) => sender.call(cmd, args)), 120_000, 'the 1 MB stream');
      } finally {
        sender.close();
      }
      assert(out.ok, 'the stream failed');
      steps.push(['sent', Date.now()]);
      await waitForTestId(page, 'message', (sel) => document.querySelectorAll(sel).length === 4, 'the long answer saved');
      steps.push(['saved', Date.now()]);
      if (cdp) {
        const { profile } = await cdp.send('Profiler.stop');
        await writeFile(profileTo, JSON.stringify(profile));
        await cdp.detach();
        log(`# stream profile: ${profileTo}`);
      }
      const answer = await page.evaluate(() => [...document.querySelectorAll('[data-testid="message"]')].pop()?.textContent?.length ?? 0);
      steps.push(['text read', Date.now()]);
      assert(answer > STREAM_BYTES * 0.8, `the saved answer shows ${answer} characters`);
      await page
        .waitForFunction(
          (lines) => {
            const code = [...document.querySelectorAll('[data-testid="message"]')].pop()?.querySelector('code.language-ts');
            // Coloured to its last piece of lines.
            const last = code?.querySelector('.code-piece:last-child') ?? code;
            return !!code && code.textContent.split('\n').length >= lines && last.querySelector('.hljs-keyword') !== null;
          },
          STREAM_FENCE_LINES,
          { timeout: h.UI_TIMEOUT_MS, polling: 100 },
        )
        .catch(() => {
          throw new Error(`the ${STREAM_FENCE_LINES}-line fence of the answer was not coloured`);
        });
      steps.push(['coloured', Date.now()]);
      await shot(page, 'long-answer');
      steps.push(['screenshot', Date.now()]);
      if (traceTo) {
        await context.browser().stopTracing();
        log(`# stream trace: ${traceTo}`);
      }
      // The tasks of the whole turn count: the stream, the save and the fence's colours.
      const otherLoad = await stopWatching();
      const { longest, tasks, frames, origin } = await page.evaluate(() => {
        window.__longTasks.disconnect();
        window.__longFrames?.disconnect();
        return { longest: window.__longest, tasks: window.__tasks, frames: window.__frames, origin: performance.timeOrigin };
      });
      if (longest >= LONGEST_TASK_BUDGET_MS) {
        log(`# long tasks [start ms, duration ms]: ${JSON.stringify(tasks.slice(0, 20))}`);
        const t0 = steps[0][1];
        const stepOf = (at) => steps.find(([, end]) => end >= at)?.[0] ?? 'after';
        log(`# steps ended at [ms from the start]: ${JSON.stringify(steps.map(([n, at]) => [n, at - t0]))}; the long tasks started at ${JSON.stringify(tasks.slice(0, 20).map(([at]) => [Math.round(origin + at - t0), stepOf(origin + at)]))}`);
        if (watchFrames) log(`# long frames: ${JSON.stringify(frames.filter((f) => f.ms >= LONGEST_TASK_BUDGET_MS).slice(0, 10))}`);
      }
      log(`# stream: ${out.total} deltas in ${Math.round(out.ms)} ms; longest task ${Math.round(longest)} ms (goal ${LONGEST_TASK_BUDGET_MS} ms)`);
      // The list followed the answer down to its end all along.
      const fromEnd = await page.evaluate(() => {
        const el = document.querySelector('[data-testid="message-list"]');
        return el.scrollHeight - el.scrollTop - el.clientHeight;
      });
      assert(fromEnd < 48, `the list stopped ${Math.round(fromEnd)} px above the end of the answer`);
      log(`# other work took ${Math.round(otherLoad * 100)}% of the suite's CPUs during the stream`);
      if (budgetsEnforced(otherLoad)) assert(longest < LONGEST_TASK_BUDGET_MS, `a task took ${Math.round(longest)} ms (budget ${LONGEST_TASK_BUDGET_MS} ms)`);
    });

    await check(`chat: a ${MESSAGES_FOR_LONG_SESSION}-message session opens with under 100 rows in the DOM`, async () => {
      const made = await withTimeout(
        page.evaluate(`(${h.pageIpcClientSource})(async (call) => {
          const s = await call('session_create', { title: '长会话', project_path: '/tmp' });
          if (!s.ok) return s;
          const id = s.result.id;
          const base = Date.now() - ${MESSAGES_FOR_LONG_SESSION} * 1000;
          let lastId = '';
          const waits = [];
          for (let i = 0; i < ${MESSAGES_FOR_LONG_SESSION}; i++) {
            const role = i % 2 === 0 ? 'user' : 'assistant';
            lastId = crypto.randomUUID();
            const content = role === 'user' ? 'Question ' + i : 'Answer **' + i + '** with \`code\` and a list:\\n\\n- one\\n- two';
            waits.push(call('chat_save_message', { message: { id: lastId, sessionId: id, role, content, tokensUsed: 0, createdAt: new Date(base + i * 1000).toISOString(), model: null, durationMs: null, timing: null, usage: null, blocks: null } }));
            if (waits.length >= 200) { const r = await Promise.all(waits.splice(0)); if (r.some((x) => !x.ok)) return r.find((x) => !x.ok); }
          }
          const r = await Promise.all(waits);
          if (r.some((x) => !x.ok)) return r.find((x) => !x.ok);
          return { ok: true, id, lastId };
        })`),
        120_000,
        'seeding the long session',
      );
      assert(made.ok, `seeding answered ${JSON.stringify(made)}`);
      // The baseline: the same texts as static HTML in the same page.
      const stopWatching = await watchOtherLoad();
      const baseline = await page.evaluate((n) => {
        const started = performance.now();
        const box = document.createElement('div');
        box.style.cssText = 'position:fixed;inset:0;overflow:auto;background:Canvas;z-index:99';
        const parts = [];
        for (let i = 0; i < n; i++) parts.push(`<div class="message"><p>${i % 2 === 0 ? 'Question ' + i : 'Answer <b>' + i + '</b> with <code>code</code> and a list:</p><ul><li>one</li><li>two</li></ul>'}</p></div>`);
        box.innerHTML = parts.join('');
        document.body.appendChild(box);
        box.scrollTop = box.scrollHeight;
        const last = box.lastElementChild.getBoundingClientRect();
        const ms = performance.now() - started;
        box.remove();
        return { ms, visible: last.bottom <= innerHeight + 1 };
      }, MESSAGES_FOR_LONG_SESSION);
      const started = Date.now();
      await page.evaluate((id) => (location.hash = `#/s/${id}`), made.id);
      await page.waitForFunction(
        (last) => {
          const el = document.querySelector(`[data-testid="message"][data-id="${last}"]`);
          if (!el) return false;
          const r = el.getBoundingClientRect();
          return r.bottom > 0 && r.top < innerHeight;
        },
        made.lastId,
        { timeout: 30_000, polling: 'raf' },
      );
      const openMs = Date.now() - started;
      const rows = await page.locator('[data-testid="message"]').count();
      const otherLoad = await stopWatching();
      log(`# long session: opened to its last message in ${openMs} ms (bare HTML baseline ${Math.round(baseline.ms)} ms); ${rows} rows in the DOM; other work took ${Math.round(otherLoad * 100)}% of the suite's CPUs`);
      assert(rows < 100, `${rows} message rows in the DOM`);
      if (budgetsEnforced(otherLoad))
        assert(openMs < 2 * baseline.ms, `opening took ${openMs} ms, over twice the bare HTML's ${Math.round(baseline.ms)} ms`);
      // Scrolled up as a person does (the wheel), so the list stops following its end.
      const listBox = await page.locator('[data-testid="message-list"]').boundingBox();
      await page.mouse.move(listBox.x + listBox.width / 2, listBox.y + listBox.height / 2);
      for (let i = 0; i < 20; ++i) await page.mouse.wheel(0, -4000);
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="message"]').length > 0, null, { timeout: h.UI_TIMEOUT_MS });
      const mid = await page.locator('[data-testid="message"]').count();
      assert(mid < 100, `${mid} rows in the DOM after scrolling`);
      // Scrolled away from the end: the jump back shows and brings the list to its end.
      await page.click('[data-testid="jump-latest"]', { timeout: h.UI_TIMEOUT_MS });
      await page.waitForFunction(
        () => {
          const el = document.querySelector('[data-testid="message-list"]');
          return !document.querySelector('[data-testid="jump-latest"]') && el.scrollHeight - el.scrollTop - el.clientHeight < 48;
        },
        null,
        { timeout: h.UI_TIMEOUT_MS, polling: 100 },
      );
      await shot(page, 'long-session');
    });

    // The agent's model endpoint: the mock model API, made the default so that a prompt has a
    // model to go to. The page re-reads its settings on a reload.
    if (commands.chat_send) {
      await check('chat: an endpoint on the mock model API is the default', async () => {
        await useMockEndpoint(h, page, mockApi);
      });
    }

    if (!commands.project_open || !commands.project_list) {
      log('# skipped: opening a project by path (project_open / project_list are not in this build)');
    } else {
      await check('chat: a project opened by its path is listed and offers a new session', async () => {
        await openProjectByPath(h, page, projectDir);
        await shot(page, 'project');
      });
    }

    if (!commands.chat_send || !commands.chat_stop || !commands.project_open) {
      log('# skipped: a prompt to the agent and a stop (chat_send / chat_stop / project_open are not in this build)');
    } else {
      await check('chat: a prompt streams the agent\'s answer, a tool diff and a plan', async () => {
        await page.fill('[data-testid="composer-input"]', 'Fix the greeting');
        await page.press('[data-testid="composer-input"]', 'Enter');
        await waitForTestId(page, 'message', (sel) => [...document.querySelectorAll(sel)].some((m) => m.textContent.includes('The greeting is fixed')), 'the agent answer');
        const seen = await page.evaluate(() => ({
          tool: document.querySelector('[data-testid="tool-card"]')?.dataset.tool,
          plan: document.querySelector('[data-testid="plan"]') !== null,
          thinking: document.querySelector('[data-testid="thinking"]') !== null,
        }));
        assert(seen.tool === 'Edit' && seen.plan && seen.thinking, `the turn shows ${JSON.stringify(seen)}`);
        await openToolCard(page, '[data-testid="tool-card"][data-tool="Edit"]');
        await waitForTestId(page, 'diff-view', (sel) => document.querySelector(`${sel} tr[data-kind="add"]`)?.textContent.includes('"hello"'), 'the edit diff of the agent');
        // The turn is over: the header no longer says it runs.
        await waitForTestId(page, 'connection', (sel) => document.querySelector(sel)?.dataset.state === 'connected', 'the connection back to idle');
        await shot(page, 'agent-answer');
      });
      await check('chat: Esc stops a running turn', async () => {
        await page.fill('[data-testid="composer-input"]', 'Take your time');
        await page.press('[data-testid="composer-input"]', 'Enter');
        await waitForTestId(page, 'live-turn', (sel) => document.querySelector(sel)?.textContent?.includes('Working on it'), 'the held turn');
        await page.press('[data-testid="composer-input"]', 'Escape');
        await waitForTestId(page, 'turn-end', (sel) => [...document.querySelectorAll(sel)].some((e) => e.dataset.reason === 'cancelled'), 'the stopped turn');
        await shot(page, 'stopped');
      });
      await check('chat: after a reload the agent\'s turns are in the history, the stopped one kept, the agent shown connected', async () => {
        // The stopped turn is saved by the window's finaliser: wait until it has gone into the history.
        await waitForTestId(page, 'message', (sel) => [...document.querySelectorAll(sel)].some((m) => m.textContent.includes('Working on it')), 'the stopped turn saved');
        await waitForTestId(page, 'chat-view', (sel) => document.querySelector(sel)?.dataset.busy !== 'true', 'the turn closed');
        await page.reload({ waitUntil: 'load' });
        await waitForTestId(page, 'message', (sel) => document.querySelectorAll(sel).length === 4, 'four messages after the reload');
        const texts = await page.locator('[data-testid="message"]').allTextContents();
        assert(texts[0].includes('Fix the greeting') && texts[1].includes('The greeting is fixed'), `the first turn reads ${JSON.stringify(texts.slice(0, 2))}`);
        assert(texts[2].includes('Take your time') && texts[3].includes('Working on it'), `the stopped turn reads ${JSON.stringify(texts.slice(2))}`);
        const kept = await page.evaluate(() => ({
          tool: document.querySelector('[data-testid="message"] [data-testid="tool-card"]')?.dataset.tool,
          plan: document.querySelector('[data-testid="message"] [data-testid="plan"]') !== null,
          ends: [...document.querySelectorAll('[data-testid="message"] [data-testid="turn-end"]')].map((e) => e.dataset.reason),
        }));
        assert(kept.tool === 'Edit' && kept.plan, `the saved first turn shows ${JSON.stringify(kept)}`);
        assert(kept.ends.includes('cancelled'), `the saved turn ends are ${JSON.stringify(kept.ends)}`);
        // The agent stayed up through the reload: the header learns it from the native side.
        await waitForTestId(page, 'connection', (sel) => document.querySelector(sel)?.dataset.state === 'connected', 'the connection shown after the reload');
        assert((await page.locator('[data-testid="connection"]').textContent()) === '已连接', 'the header does not say 已连接');
        await shot(page, 'agent-reloaded');
      });

      const longAnswer = LONG_ANSWER_CHUNKS.join('');
      const sessionId = async () => page.locator('[data-testid="chat-view"]').getAttribute('data-session');
      // Waits until the live turn's text includes `want` (the page that is current at the call).
      // The stop of the turn before paused the session's queue; a send then waits in it. The
      // queue is resumed first, so that the prompt goes out at once.
      const resumeQueue = async () => {
        if ((await page.locator('[data-testid="queue-resume"]').count()) === 0) return;
        await page.click('[data-testid="queue-resume"]');
        await waitForTestId(page, 'chat-view', (sel) => document.querySelector(sel) !== null && document.querySelector('[data-testid="queue-paused"]') === null, 'the queue resumed');
      };
      const liveText = (want, what) =>
        waitForTestId(page, 'live-turn', new Function('sel', `return document.querySelector(sel)?.textContent?.includes(${JSON.stringify(want)}) === true`), what);
      await check('chat: a reload in the middle of a 40-chunk answer shows the whole answer, streams on and saves what the agent sent', async () => {
        const sid = await sessionId();
        await resumeQueue();
        const sentAt = Date.now();
        await page.fill('[data-testid="composer-input"]', 'A long answer please');
        await page.press('[data-testid="composer-input"]', 'Enter');
        const firstHalf = LONG_ANSWER_CHUNKS.slice(0, LONG_ANSWER_CHUNKS.length / 2).join('');
        await liveText(firstHalf.trim(), 'the first half of the answer');
        await page.reload({ waitUntil: 'load' });
        // The page came back in the middle of the turn: it holds the turn from its first chunk.
        await liveText(firstHalf.trim(), 'the first half of the answer after the reload');
        await waitForTestId(page, 'stop', (sel) => document.querySelector(sel) !== null, 'the stop button while the turn runs');
        await waitForTestId(page, 'model-picker', (sel) => document.querySelector(sel) !== null, 'the model selector after the reload');
        await waitForTestId(page, 'usage', (sel) => document.querySelector(sel)?.textContent?.includes('上下文') === true, 'the context meter after the reload');
        await shot(page, 'reloaded-mid-answer');
        const releasedAt = Date.now();
        await writeFile(midAnswerHold, 'go');
        await waitForTestId(page, 'message', (sel) => [...document.querySelectorAll(sel)].some((m) => m.textContent.includes('part39')), 'the whole answer saved');
        await waitForTestId(page, 'chat-view', (sel) => document.querySelector(sel)?.dataset.busy !== 'true', 'the turn closed');
        const history = await pageIpc(page, new Function('call', `return call('chat_history', { session_id: ${JSON.stringify(sid)} })`), 'chat_history');
        assert(history.ok, `chat_history answered ${JSON.stringify(history)}`);
        const last = history.result[history.result.length - 1];
        assert(last.role === 'assistant' && last.content === longAnswer, `the stored answer is ${JSON.stringify(last.content)}`);
        assert(typeof last.model === 'string' && last.model !== '', `the stored answer names the model ${JSON.stringify(last.model)}`);
        assert(last.durationMs >= releasedAt - sentAt - 50, `the stored answer took ${last.durationMs} ms of a turn of at least ${releasedAt - sentAt} ms`);
        const texts = await page.locator('[data-testid="message"]').allTextContents();
        assert(texts.filter((t) => t.includes('part00')).length === 1, 'the answer is shown once');
        await shot(page, 'long-answer-saved');
      });

      await check('chat: after a kill -9 in the middle of a turn and a restart, the streamed part is kept with the run for recovery', async () => {
        const sid = await sessionId();
        await resumeQueue();
        await page.fill('[data-testid="composer-input"]', 'Stream and hold');
        await page.press('[data-testid="composer-input"]', 'Enter');
        await liveText('part39', 'the whole stream');
        // The copy is written at most once a second: wait until it holds the whole stream.
        const db = await findFile(sandbox.root, 'corvane.db');
        assert(db, 'no corvane.db in the sandbox');
        const storedChunks = async () => {
          const { stdout } = await promisify(execFile)('sqlite3', ['-readonly', db, 'SELECT events_json FROM session_run_turn_events']).catch((e) => ({ stdout: `ERR ${e.message}` }));
          if (stdout.startsWith('ERR')) throw new Error(`sqlite3 cannot read the database: ${stdout}`);
          return stdout.trim() === '' ? [] : JSON.parse(stdout.trim()).filter((e) => e.type === 'content_delta').map((e) => e.text);
        };
        const deadline = Date.now() + h.UI_TIMEOUT_MS;
        let kept = [];
        while ((kept = await storedChunks()).length < LONG_ANSWER_CHUNKS.length && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
        assert(kept.join('') === longAnswer, `the stored copy holds ${JSON.stringify(kept.join(''))}`);

        await page.close();
        await corvane.kill();
        corvane = new Corvane(h.BIN, env);
        const again = await corvane.waitForUrl(h.URL_TIMEOUT_MS);
        page = await context.newPage();
        watch(page);
        await page.goto(again.url, { waitUntil: 'load' });
        await page.evaluate((id) => (location.hash = `#/s/${id}`), sid);
        const runs = await pageIpc(page, (call) => call('chat_execution_list', {}), 'chat_execution_list');
        assert(runs.ok, `chat_execution_list answered ${JSON.stringify(runs)}`);
        const run = runs.result.find((v) => v.run.sessionId === sid);
        assert(run, `no run of the session after the restart: ${JSON.stringify(runs.result.map((v) => v.run.phase))}`);
        const state = await pageIpc(
          page,
          new Function('call', `return call('chat_execution_state', { session_id: ${JSON.stringify(sid)}, run_id: ${JSON.stringify(run.run.runId)}, with_events: true })`),
          'chat_execution_state',
        );
        assert(state.ok && state.result.turnEvents, `chat_execution_state answered ${JSON.stringify(state).slice(0, 400)}`);
        const received = state.result.turnEvents.events.map((e) => JSON.parse(e)).filter((e) => e.type === 'content_delta').map((e) => e.text).join('');
        assert(state.result.turnEvents.live === false && received === longAnswer, `the run keeps ${JSON.stringify(received)} (live ${state.result.turnEvents.live})`);
        // The page shows what was received, and the window is not left busy with it.
        await liveText('part39', 'the received part after the restart');
        await waitForTestId(page, 'chat-view', (sel) => document.querySelector(sel)?.dataset.busy !== 'true', 'the window ready after the restart');
        await waitForTestId(page, 'recovery-banner', (sel) => document.querySelector(sel) !== null, 'the recovery banner');
        const header = await page.locator('[data-testid="connection"]').getAttribute('data-state');
        assert(header !== 'prompting', 'the header says the agent is in a turn after the restart');
        await shot(page, 'killed-mid-turn');

        // Recovery ends the run as incomplete, and what was received is kept as its answer, in
        // the form the window folds from the stored events.
        const ended = await pageIpc(
          page,
          new Function('call', `return call('chat_execution_recover', { session_id: ${JSON.stringify(sid)}, run_id: ${JSON.stringify(run.run.runId)}, revision: ${run.run.revision}, finish_incomplete: true })`),
          'chat_execution_recover',
        );
        assert(ended.ok && ended.result.run.terminal?.reason === 'interrupted_incomplete', `the recovery answered ${JSON.stringify(ended).slice(0, 400)}`);
        const closedState = await pageIpc(
          page,
          new Function('call', `return call('chat_execution_state', { session_id: ${JSON.stringify(sid)}, run_id: ${JSON.stringify(run.run.runId)}, with_events: true })`),
          'chat_execution_state',
        );
        const closedText = closedState.ok ? closedState.result.turnEvents?.events.map((e) => JSON.parse(e)).filter((e) => e.type === 'content_delta').map((e) => e.text).join('') : null;
        assert(closedText === longAnswer, `the closed run keeps ${JSON.stringify(closedText)}`);
        const ctx = closedState.result.execution;
        const message = {
          id: ctx.resultMessageIds[0], sessionId: sid, role: 'assistant', content: closedText, blocks: [{ type: 'text', text: closedText }],
          tokensUsed: 0, createdAt: new Date().toISOString(), model: null, durationMs: null, timing: null, usage: null,
        };
        const preserved = await pageIpc(
          page,
          new Function('call', `return call('chat_run_preserve_output', ${JSON.stringify({ session_id: sid, lease: ctx.lease, message })})`),
          'chat_run_preserve_output',
        );
        assert(preserved.ok, `chat_run_preserve_output answered ${JSON.stringify(preserved)}`);
        const history = await pageIpc(page, new Function('call', `return call('chat_history', { session_id: ${JSON.stringify(sid)} })`), 'chat_history');
        const last = history.ok ? history.result[history.result.length - 1] : null;
        assert(last?.role === 'assistant' && last.content === longAnswer, `the kept answer is ${JSON.stringify(last?.content)}`);
        assert(JSON.stringify(last.blocks).includes('结果不完整'), `the kept answer is not marked incomplete: ${JSON.stringify(last.blocks).slice(-300)}`);
      });
    }

    await check('chat: after a restart of Corvane the sessions and their history are there, no run left open', async () => {
      assert(seeded?.ok, 'no session');
      await page.close();
      const { code } = await corvane.terminate(h.EXIT_TIMEOUT_MS);
      assert(code === 0, `the first launch ended with code ${code}`);
      corvane = new Corvane(h.BIN, env);
      const again = await corvane.waitForUrl(h.URL_TIMEOUT_MS);
      page = await context.newPage();
      watch(page);
      await page.goto(again.url, { waitUntil: 'load' });
      await page.evaluate((id) => (location.hash = `#/s/${id}`), seeded.id);
      await waitForTestId(page, 'message', (sel) => document.querySelectorAll(sel).length >= 3, 'the history after the restart');
      const runs = await pageIpc(page, (call) => call('chat_execution_list', {}), 'chat_execution_list');
      assert(runs.ok, `chat_execution_list answered ${JSON.stringify(runs)}`);
      const open = runs.result.filter((v) => v.run.phase !== 'closed');
      assert(open.length === 0, `runs left open after the restart: ${JSON.stringify(open.map((v) => v.run.phase))}`);
      assert((await page.locator('[data-testid="recovery-banner"]').count()) === 0, 'a recovery banner is shown');
      if (commands.project_list) {
        await waitForTestId(page, 'session-row', (sel) => document.querySelector(sel) !== null, 'the sessions in the sidebar');
      }
      await shot(page, 'restarted');
    });

    await check('chat: the page logged no errors and no policy violations', async () => {
      assert(problems.length === 0, problems.join('\n'));
      log(`# chat screenshots: ${shots.length} under ${h.artifacts}`);
    });
  } finally {
    await stopSuite(h, { mockApi, browser, corvane, sandbox });
  }
}
