// The first start of Corvane in a home without an agent runtime, as a new user meets it: the
// window is covered by the provisioning overlay, a failure shows its fixed text and a retry, and
// the retried download (from a package server on 127.0.0.1 that sends at a slow link's pace)
// shows package, bytes, speed and progress, then unpacking, and the overlay goes when the runtime
// is ready. The runtime it installs runs the ACP test agent, whose tool cards are then checked
// for icons that draw on this machine.
//
// The program reads its manifest beside its executable, so the suite runs a copy of the binary
// in a folder of its own, with a manifest that names the local package server.

import { spawn, execFile } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { chmod, copyFile, cp, mkdir, readFile, realpath, rm, symlink, writeFile } from 'node:fs/promises';
import { createInterface } from 'node:readline';
import path from 'node:path';
import { promisify } from 'node:util';
import { openProjectByPath, stopSuite, suiteShots, useMockEndpoint, watchPage } from './chat.mjs';

const run = promisify(execFile);
const PLATFORM = 'linux-x64';
// Big enough that the download takes a while at RATE and sends many progress events; random, so
// that gzip cannot shrink it.
const FILLER_BYTES = 3 << 20;
const RATE = 1 << 20;

/** A tar.gz of `files` ({relative path: [text, mode]}) under a fresh folder. */
async function writeArchive(dir, name, files) {
  const tree = path.join(dir, `${name}-tree`);
  for (const [rel, [content, mode]] of Object.entries(files)) {
    const file = path.join(tree, rel);
    await mkdir(path.dirname(file), { recursive: true });
    await writeFile(file, content);
    await chmod(file, mode);
  }
  const archive = path.join(dir, `${name}.tgz`);
  await run('tar', ['-czf', archive, '-C', tree, 'package']);
  const digest = createHash('sha512').update(await readFile(archive)).digest('base64');
  return { archive, integrity: `sha512-${digest}` };
}

/** The package server of tests/peers on its routes; resolves with its base address. */
function startPackageServer(peersDir, configFile) {
  const child = spawn(process.execPath, [path.join(peersDir, 'package-server.mjs'), configFile], { stdio: ['pipe', 'pipe', 'inherit'] });
  const ready = new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (line) => {
      const port = /^PORT=(\d+)$/.exec(line.trim())?.[1];
      if (port) resolve(`http://127.0.0.1:${port}`);
      else reject(new Error(`package server said ${line}`));
    });
    child.once('exit', (code) => reject(new Error(`package server exited with ${code}`)));
  });
  return { ready, stop: () => child.stdin.end() };
}

/**
 * The runtime packages the manifest names, as the npm registry lays them out: the "node" answers
 * --version with the manifest's version and otherwise runs the ACP test agent in place of the
 * adapter's entry script; its archive carries random filler so that its download can be watched.
 */
async function buildPackages(h, dir, manifest, scenarioFile, recordFile) {
  const node = manifest.packages.node;
  const claude = manifest.packages.claude;
  const agent = path.join(h.peersDir, 'acp-test-agent.mjs');
  const nodeScript = `#!/bin/sh\nif [ "$1" = "--version" ]; then echo v${node.version}; exit 0; fi\nshift\nexec ${process.execPath} ${agent} --scenario ${scenarioFile} --record ${recordFile}\n`;
  const nodePkg = await writeArchive(dir, 'node', {
    'package/bin/node': [nodeScript, 0o755],
    'package/filler.bin': [randomBytes(FILLER_BYTES), 0o644],
  });
  const claudePkg = await writeArchive(dir, 'claude', { 'package/claude': [`#!/bin/sh\necho "${claude.version} (Claude Code)"\n`, 0o755] });
  const sdk = `claude-agent-sdk-${PLATFORM}`;
  return {
    routes: {
      [`/node-${PLATFORM}/-/node-${PLATFORM}-${node.npm_version}.tgz`]: { file: nodePkg.archive, bytesPerSec: RATE },
      [`/@anthropic-ai/${sdk}/-/${sdk}-${claude.npm_version}.tgz`]: { file: claudePkg.archive, bytesPerSec: RATE },
    },
    checksums: { node: nodePkg.integrity, claude: claudePkg.integrity },
    size: { node: (await readFile(nodePkg.archive)).length },
  };
}

/**
 * A folder laid out as an installed Corvane: a copy of the binary and its agent guard, the
 * manifest naming the package server, the configuration files and the ACP adapter beside it.
 */
async function installProgram(h, dir, manifest) {
  const built = path.dirname(h.BIN);
  await mkdir(path.join(dir, 'bin'), { recursive: true });
  const bin = path.join(dir, 'corvane');
  await copyFile(h.BIN, bin);
  await chmod(bin, 0o755);
  // Every agent runs under the guard installed beside the program.
  await copyFile(path.join(built, 'corvane-agent-guard'), path.join(dir, 'corvane-agent-guard'));
  await chmod(path.join(dir, 'corvane-agent-guard'), 0o755);
  await writeFile(path.join(dir, 'sidecar-manifest.json'), JSON.stringify(manifest, null, 2));
  await cp(path.join(built, 'config'), path.join(dir, 'config'), { recursive: true }).catch(() => undefined);
  await symlink(await realpath(path.join(built, 'bin', 'claude-agent-acp')), path.join(dir, 'bin', 'claude-agent-acp'));
  return bin;
}

/** The test agent's one prompt: a tool call of each kind whose card has an icon of its own. */
function scenario() {
  const kinds = [
    ['read-1', 'Read src/a.ts', 'read', 'Read'],
    ['edit-1', 'Edit src/a.ts', 'edit', 'Edit'],
    ['bash-1', 'ls -la', 'execute', 'Bash'],
    ['grep-1', 'grep greeting', 'search', 'Grep'],
    ['fetch-1', 'Fetch https://example.com', 'fetch', 'WebFetch'],
    ['other-1', 'mcp__docs__lookup', 'other', 'mcp__docs__lookup'],
  ];
  const actions = [];
  for (const [id, title, kind, toolName] of kinds) {
    actions.push({ toolCall: { toolCallId: id, title, kind, status: 'pending', rawInput: {}, _meta: { claudeCode: { toolName } } } });
    actions.push({ toolUpdate: { toolCallId: id, status: 'completed' } });
  }
  actions.push({ chunks: ['All ', 'tools ', 'ran.'], delayMs: 10 }, { stopReason: 'end_turn' });
  return {
    initialize: { result: { protocolVersion: 1, agentCapabilities: { loadSession: true }, authMethods: [{ id: 'gateway', name: 'gateway' }] } },
    prompts: [actions],
  };
}

export async function firstStartSuite(h) {
  const { check, assert, log, makeSandbox, Corvane, pageIpc, waitForTestId, launchBrowser } = h;
  const sandbox = await makeSandbox();
  const env = { ...h.baseEnv, ...sandbox.dirs };
  const work = path.join(sandbox.root, 'work');
  const projectDir = path.join(sandbox.root, 'project');
  await mkdir(path.join(projectDir, 'src'), { recursive: true });
  await writeFile(path.join(projectDir, 'src', 'a.ts'), 'export const a = 1;\n');
  const scenarioFile = path.join(sandbox.root, 'scenario.json');
  const recordFile = path.join(sandbox.root, 'agent-record.jsonl');
  await writeFile(scenarioFile, JSON.stringify(scenario()));

  const shipped = JSON.parse(await readFile(h.manifestFile, 'utf8'));
  const packages = await buildPackages(h, work, shipped, scenarioFile, recordFile);
  const routesFile = path.join(work, 'routes.json');
  await writeFile(routesFile, JSON.stringify({ routes: packages.routes }));
  const server = startPackageServer(h.peersDir, routesFile);

  let corvane = null;
  let browser = null;
  const mockApi = h.startMockModelApi();
  const problems = [];
  const { shots, shot } = await suiteShots(h, 'first-start');
  const overlay = '[data-testid="runtime-overlay"]';

  try {
    const base = await server.ready;
    const manifest = { ...shipped, npm_registry: base, packages: {} };
    for (const [name, spec] of Object.entries(shipped.packages))
      manifest.packages[name] = { ...spec, checksums: { [PLATFORM]: packages.checksums[name] } };
    const bin = await installProgram(h, path.join(work, 'program'), manifest);
    // The runtime's folder cannot be made (a file stands where it goes): the first run fails at
    // once, before any download.
    const blocker = path.join(sandbox.dirs.HOME, '.corvane');
    await writeFile(blocker, 'not a folder');

    const target = await check(
      'first start: corvane starts in a home without an agent runtime',
      async () => {
        corvane = new Corvane(bin, env);
        return corvane.waitForUrl(h.URL_TIMEOUT_MS);
      },
      { isFatal: true },
    );
    browser = await check('first start: chromium starts', () => launchBrowser(), { isFatal: true });
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    context.setDefaultTimeout(h.PAGE_TIMEOUT_MS);
    const page = await context.newPage();
    watchPage(page, problems);

    await check('first start: a failed provisioning covers the window with its fixed text and a retry', async () => {
      await page.goto(target.url, { waitUntil: 'load' });
      await waitForTestId(page, 'runtime-overlay', (sel) => document.querySelector(sel)?.dataset.state === 'error', 'the error overlay');
      const text = await page.locator('[data-testid="runtime-text"]').textContent();
      assert(text === '网络不可用，智能体运行时下载失败', `the overlay says ${text}`);
      const detail = await page.locator(`${overlay} .notice-detail`).textContent();
      assert(/\.corvane/.test(detail ?? ''), `the overlay's detail is ${detail}`);
      assert(await page.locator('[data-testid="runtime-retry"]').isEnabled(), 'the retry button is not offered');
      const glyphs = await h.missingGlyphs(page);
      assert(glyphs.missing.length === 0, `drawn as boxes: ${glyphs.missing.join(', ')}`);
      await shot(page, 'error');
    });

    await check('first start: the retried download shows package, bytes, speed and progress, then unpacking, then the window', async () => {
      // Every state the overlay passes through, as the page draws it.
      await page.evaluate((sel) => {
        window.__overlaySeen = [];
        const note = () => {
          const el = document.querySelector(sel);
          const seen = el ? `${el.dataset.state}:${el.dataset.package}` : 'gone';
          if (window.__overlaySeen.at(-1) !== seen) window.__overlaySeen.push(seen);
        };
        new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-state', 'data-package'] });
      }, overlay);
      await rm(blocker, { force: true });
      await page.click('[data-testid="runtime-retry"]');
      await waitForTestId(
        page,
        'runtime-overlay',
        (sel) => {
          const el = document.querySelector(sel);
          return el?.dataset.state === 'downloading' && el.dataset.package === 'node' && Number(el.dataset.downloaded) > 0 && Number(el.dataset.downloaded) < Number(el.dataset.total);
        },
        'the download half way',
      );
      const shown = await page.evaluate((sel) => ({
        text: document.querySelector('[data-testid="runtime-text"]')?.textContent,
        figures: document.querySelector('[data-testid="runtime-figures"]')?.textContent,
        bar: document.querySelector(`${sel} progress`)?.value,
        total: Number(document.querySelector(sel)?.dataset.total),
      }), overlay);
      assert(/^正在下载 node（[12]\/2）$/.test(shown.text ?? ''), `the overlay says ${shown.text}`);
      assert(/^\d+\.\d% · [\d.]+ (KB|MB) \/ [\d.]+ MB · [\d.]+ (B|KB|MB)\/s$/.test(shown.figures ?? ''), `the figures read ${shown.figures}`);
      assert(shown.bar > 0 && shown.bar < 100, `the bar stands at ${shown.bar}`);
      assert(shown.total === packages.size.node, `the whole is ${shown.total} bytes, the archive ${packages.size.node}`);
      const glyphs = await h.missingGlyphs(page);
      assert(glyphs.missing.length === 0, `drawn as boxes: ${glyphs.missing.join(', ')}`);
      await shot(page, 'downloading');

      await waitForTestId(page, 'sidebar', (sel) => document.querySelector(sel) !== null && document.querySelector('[data-testid="runtime-overlay"]') === null, 'the window without the overlay');
      const seen = await page.evaluate(() => window.__overlaySeen);
      // Package by package (in the service's order): its download, its unpacking (a small
      // archive can be unpacked before a frame is drawn), then the next; the window at the end.
      const first = seen.indexOf('downloading:node') < seen.indexOf('downloading:claude') ? 'node' : 'claude';
      const second = first === 'node' ? 'claude' : 'node';
      const order = [`downloading:${first}`, `extracting:${first}`, `downloading:${second}`, `extracting:${second}`, 'gone'];
      let at = -1;
      for (const step of order) {
        const next = seen.indexOf(step, at + 1);
        if (next < 0 && step.startsWith('extracting')) continue;
        assert(next > at, `the overlay went ${seen.join(' → ')}; wanted ${order.join(' → ')}`);
        at = next;
      }
      const status = await pageIpc(page, (call) => call('sidecar_status', {}), 'sidecar_status');
      assert(status.ok && JSON.parse(status.result).state === 'ready', `the runtime is ${JSON.stringify(status)}`);
      log(`# first start: the overlay went ${seen.join(' → ')}`);
      await shot(page, 'ready');
    });

    await check('first start: the installed runtime runs the agent and every tool card draws its icon', async () => {
      await useMockEndpoint(h, page, mockApi);
      await openProjectByPath(h, page, projectDir);
      await page.fill('[data-testid="composer-input"]', 'Run every tool');
      await page.press('[data-testid="composer-input"]', 'Enter');
      await waitForTestId(page, 'message', (sel) => [...document.querySelectorAll(sel)].some((m) => m.textContent.includes('All tools ran.')), 'the agent answer');
      const icons = await page.evaluate(() =>
        [...document.querySelectorAll('[data-testid="tool-card"]')].map((card) => {
          const icon = card.querySelector('.tool-icon');
          const box = icon?.getBoundingClientRect();
          return { tool: card.dataset.tool, icon: icon?.dataset.icon, drawn: !!box && box.width > 0 && box.height > 0, text: icon?.textContent ?? '' };
        }),
      );
      assert(icons.length === 6, `the turn shows ${icons.length} tool cards`);
      const want = { Read: 'read', Edit: 'edit', Bash: 'terminal', Grep: 'search', WebFetch: 'fetch', mcp__docs__lookup: 'tool' };
      for (const i of icons) assert(i.drawn && i.text === '' && i.icon === want[i.tool], `the card of ${i.tool} shows ${JSON.stringify(i)}`);
      const glyphs = await h.missingGlyphs(page);
      assert(glyphs.missing.length === 0, `drawn as boxes: ${glyphs.missing.join(', ')}`);
      await shot(page, 'tool-cards');
    });

    await check('first start: the page logged no errors', async () => {
      assert(problems.length === 0, problems.join('\n'));
    });
    log(`# first start screenshots: ${shots.join(', ')}`);
  } finally {
    server.stop();
    await stopSuite(h, { mockApi, browser, corvane, sandbox });
  }
}
