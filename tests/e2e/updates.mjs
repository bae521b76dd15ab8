// End-to-end check of an application update in the window, with a Corvane installed in the
// versioned layout of a temporary prefix (versions/3.3.4 and `current`), an update service on
// 127.0.0.1 (tests/peers/package-server.mjs serving the check answer and the package) and a
// signing key of this run's own (Node's Ed25519 over the package's BLAKE2b-512 digest): the
// settings page checks, downloads with the progress bar moving, installs after the restart is
// confirmed, and a page opened on the restarted process's new address talks to the same process,
// now running versions/3.3.5 through `current`.

import { spawn, execFileSync } from 'node:child_process';
import { copyFile, mkdir, readFile, readlink, symlink, writeFile, chmod } from 'node:fs/promises';
import crypto from 'node:crypto';
import path from 'node:path';
import readline from 'node:readline';
import { provisionAgent, stopSuite, suiteShots } from './chat.mjs';

/** A minisign key of this run: the configured public key and a signer of .minisig texts. */
function signingKey() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const raw = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
  const keyId = crypto.randomBytes(8);
  const keyLine = Buffer.concat([Buffer.from('Ed'), keyId, raw]).toString('base64');
  const configured = Buffer.from(`untrusted comment: minisign public key e2e\n${keyLine}\n`).toString('base64');
  const sign = (bytes, trusted = 'file:corvane.tar.gz') => {
    const digest = crypto.createHash('blake2b512').update(bytes).digest();
    const sig = crypto.sign(null, digest, privateKey);
    const global = crypto.sign(null, Buffer.concat([sig, Buffer.from(trusted)]), privateKey);
    const line = Buffer.concat([Buffer.from('ED'), keyId, sig]).toString('base64');
    return `untrusted comment: signature from e2e key\n${line}\ntrusted comment: ${trusted}\n${global.toString('base64')}\n`;
  };
  return { configured, sign };
}

async function versionTree(h, dir, version) {
  await mkdir(dir, { recursive: true });
  await copyFile(h.BIN, path.join(dir, 'corvane'));
  await copyFile(path.join(path.dirname(h.BIN), 'corvane-agent-guard'), path.join(dir, 'corvane-agent-guard'));
  await chmod(path.join(dir, 'corvane'), 0o755);
  await chmod(path.join(dir, 'corvane-agent-guard'), 0o755);
  await writeFile(path.join(dir, 'VERSION'), `${version}\n`);
}

function startServer(h, config) {
  const child = spawn(process.execPath, [path.join(h.peersDir, 'package-server.mjs'), config], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const ready = new Promise((resolve, reject) => {
    lines.once('line', (l) => (l.startsWith('PORT=') ? resolve(Number(l.slice(5))) : reject(new Error(l))));
    child.once('exit', () => reject(new Error('the update service ended')));
  });
  return { ready, stop: () => child.kill() };
}

export async function updatesSuite(h) {
  const { check, assert, makeSandbox, waitForTestId, Corvane } = h;
  const sandbox = await makeSandbox();
  const root = path.join(sandbox.root, 'prefix', 'corvane');
  await versionTree(h, path.join(root, 'versions', '3.3.4'), '3.3.4');
  await symlink('versions/3.3.4', path.join(root, 'current'));
  const tree = path.join(sandbox.root, 'new-tree');
  await versionTree(h, tree, '3.3.5');
  const pkg = path.join(sandbox.root, 'corvane-3.3.5.tar.gz');
  execFileSync('tar', ['-czf', pkg, '-C', tree, '.']);
  const bytes = await readFile(pkg);
  const key = signingKey();
  const config = path.join(sandbox.root, 'routes.json');
  const server = startServer(h, config);
  const port = await server.ready;
  const answer = path.join(sandbox.root, 'answer.json');
  await writeFile(answer, JSON.stringify({
    version: '3.3.5', notes: '修复若干问题\n<script>window.__pwned=1</script>', pub_date: '2026-07-06T08:30:00Z',
    url: `http://127.0.0.1:${port}/packages/corvane-3.3.5.tar.gz`, signature: Buffer.from(key.sign(bytes)).toString('base64'),
  }));
  // About three seconds of download, so the bar is seen moving.
  await writeFile(config, JSON.stringify({ routes: {
    '/api/updater/check/linux-x86_64/x86_64/3.3.4': { file: answer },
    '/packages/corvane-3.3.5.tar.gz': { file: pkg, bytesPerSec: Math.ceil(bytes.length / 3) },
  } }));
  const env = { ...h.baseEnv, ...sandbox.dirs, CORVANE_UPDATE_HOST: `127.0.0.1:${port}`, CORVANE_UPDATE_PUBKEY: key.configured };
  await provisionAgent(h, sandbox, { initialize: { result: { protocolVersion: 1, agentCapabilities: {} } }, prompts: [] });

  let corvane = null;
  let browser = null;
  const problems = [];
  const { shots, shot } = await suiteShots(h, 'updates');
  try {
    const target = await check('updates: corvane starts from `current` of its installation', async () => {
      corvane = new Corvane(path.join(root, 'current', 'corvane'), env);
      return corvane.waitForUrl(h.URL_TIMEOUT_MS);
    }, { isFatal: true });
    const pid = corvane.child.pid;
    browser = await check('updates: chromium starts', () => h.launchBrowser(), { isFatal: true });
    const context = await browser.newContext({ viewport: { width: 1200, height: 900 } });
    context.setDefaultTimeout(h.PAGE_TIMEOUT_MS);
    const page = await context.newPage();
    page.on('pageerror', (e) => problems.push(String(e)));

    await check('updates: the check finds 3.3.5 with its notes as text', async () => {
      await page.goto(`${target.url}#/settings`, { waitUntil: 'load' });
      await waitForTestId(page, 'update-settings', (sel) => document.querySelector(sel) !== null, 'the update settings');
      assert((await page.textContent('[data-testid="update-current-version"]')) === '3.3.4', 'the current version');
      await page.click('[data-testid="update-check"]');
      await waitForTestId(page, 'update-settings', (sel) => document.querySelector(sel)?.dataset.state === 'available', 'the available update');
      assert((await page.textContent('[data-testid="update-version"]')) === '3.3.5', 'the new version');
      const notes = await page.textContent('[data-testid="update-notes"]');
      assert(notes.includes('<script>') && (await page.evaluate(() => window.__pwned)) === undefined, `notes ${notes}`);
    });

    await check('updates: the download moves the progress bar and ends downloaded', async () => {
      await page.click('[data-testid="update-download"]');
      const seen = new Set();
      const until = Date.now() + h.UI_TIMEOUT_MS;
      while (Date.now() < until) {
        const state = await page.getAttribute('[data-testid="update-settings"]', 'data-state');
        const at = await page.getAttribute('[data-testid="update-progress"]', 'data-downloaded').catch(() => null);
        if (at !== null) seen.add(at);
        if (state === 'downloaded') break;
        await new Promise((r) => setTimeout(r, 100));
      }
      assert((await page.getAttribute('[data-testid="update-settings"]', 'data-state')) === 'downloaded', 'not downloaded');
      assert(seen.size >= 3, `the bar showed ${[...seen].join(', ')}`);
      await shot(page, 'downloaded');
    });

    await check('updates: after the confirmation the same process restarts as 3.3.5 and a new page talks to it', async () => {
      await page.click('[data-testid="update-install"]');
      await waitForTestId(page, 'confirm-dialog', (sel) => document.querySelector(sel)?.textContent.includes('安装更新需要重启 Corvane，正在进行的会话会中断。现在重启吗？'), 'the confirmation');
      const next = corvane.waitForUrl(h.URL_TIMEOUT_MS);
      await page.click('[data-testid="confirm-ok"]');
      const restarted = await next;
      assert(corvane.running && corvane.child.pid === pid, 'the process ended');
      const exe = await readlink(`/proc/${pid}/exe`);
      assert(exe === path.join(root, 'versions', '3.3.5', 'corvane'), `the process runs ${exe}`);
      assert((await readlink(path.join(root, 'current'))) === 'versions/3.3.5', 'current was not swapped');
      const fresh = await context.newPage();
      await fresh.goto(`${restarted.url}#/settings`, { waitUntil: 'load' });
      await waitForTestId(fresh, 'update-settings', (sel) => document.querySelector(sel)?.dataset.state === 'unavailable', 'the restarted updater');
      await waitForTestId(fresh, 'ipc-status', (sel) => document.querySelector(sel)?.dataset.state === 'connected', 'the connection');
      await shot(fresh, 'restarted');
    });

    await check('updates: the page raised no errors', async () => {
      assert(problems.length === 0, problems.join('\n'));
    });
  } finally {
    h.log(`# updates screenshots: ${shots.length}`);
    server.stop();
    await stopSuite(h, { mockApi: { stop: () => undefined }, browser, corvane, sandbox });
  }
}
