// End-to-end checks of the announcements in the window, with a Corvane of its own whose data
// folder names a loopback announcement source (tests/peers/mock-announcement-server.mjs): the
// side bar lists the source's announcements (an expired one hidden), the notification centre
// gets an entry for each new one, and after the source starts refusing access (401) a fresh page
// shows the status text instead.

import { spawn } from 'node:child_process';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import readline from 'node:readline';
import { provisionAgent, stopSuite, suiteShots } from './chat.mjs';
import { startSuitePage } from './suite-start.mjs';

function item(id, title, over = {}) {
  return { id, title, body: `${title}的正文`, publishedAt: '2026-01-01T08:00:00+08:00', expiresAt: null, visibility: 'public', ...over };
}

function startSource(h, config) {
  const child = spawn(process.execPath, [path.join(h.peersDir, 'mock-announcement-server.mjs'), config], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const ready = new Promise((resolve, reject) => {
    lines.once('line', (l) => (l.startsWith('PORT=') ? resolve(Number(l.slice(5))) : reject(new Error(`source said ${l}`))));
    child.once('exit', () => reject(new Error('the announcement source ended')));
  });
  return { ready, stop: () => child.kill() };
}

export async function announcementsSuite(h) {
  const { check, assert, makeSandbox, waitForTestId } = h;
  const sandbox = await makeSandbox();
  const env = { ...h.baseEnv, ...sandbox.dirs };
  const config = path.join(sandbox.root, 'sources.json');
  const setSources = (sources) => writeFile(config, JSON.stringify({ sources }));
  await setSources({
    '/api/announcements': {
      etag: '"v1"',
      pages: [{ items: [item('n1', '版本发布'), item('n2', '维护通知'), item('old', '过期公告', { expiresAt: '2020-01-01T00:00:00Z' })] }],
    },
  });
  const source = startSource(h, config);
  const port = await source.ready;
  const dataDir = path.join(sandbox.dirs.XDG_DATA_HOME, 'com.corvane.app');
  await mkdir(dataDir, { recursive: true });
  await writeFile(path.join(dataDir, 'announcements.json'), JSON.stringify({ queryUrl: `http://127.0.0.1:${port}/api/announcements` }));
  await provisionAgent(h, sandbox, { initialize: { result: { protocolVersion: 1, agentCapabilities: {} } }, prompts: [] });

  let corvane = null;
  let browser = null;
  const problems = [];
  const { shots, shot } = await suiteShots(h, 'announcements');
  try {
    const { target, page } = await startSuitePage(h, 'announcements', 'with an announcement source', {
      env, viewport: { width: 1200, height: 800 }, problems,
      keep: { corvane: (c) => (corvane = c), browser: (b) => (browser = b) },
    });

    await check('announcements: the side bar lists the source\'s announcements, the expired one hidden', async () => {
      await page.goto(target.url, { waitUntil: 'load' });
      await waitForTestId(page, 'announcements', (sel) => document.querySelector(sel)?.dataset.status === 'ready', 'the ready announcements');
      await page.click('[data-testid="announcements-toggle"]');
      await waitForTestId(page, 'announcement', (sel) => document.querySelectorAll(sel).length === 2, 'two announcements');
      const titles = await page.evaluate(() => [...document.querySelectorAll('[data-testid="announcement-title"]')].map((e) => e.textContent));
      assert(JSON.stringify(titles) === JSON.stringify(['版本发布', '维护通知']), `titles ${titles}`);
      assert((await page.textContent('[data-testid="announcements-unread"]')) === '2', 'the unread count is not 2');
    });

    await check('announcements: the notification centre has an entry for each new announcement', async () => {
      assert((await page.textContent('[data-testid="notification-unread"]')) === '2', 'the bell does not count 2');
      await page.click('[data-testid="notification-bell"]');
      const entries = await page.evaluate(() => [...document.querySelectorAll('[data-testid="notification-entry"]')].map((e) => e.textContent));
      assert(entries.length === 2 && entries.some((t) => t.includes('公告') && t.includes('版本发布')), `entries ${entries}`);
      await shot(page, 'centre');
      await page.click('[data-testid="notification-entry"] >> nth=0');
      await page.waitForFunction(() => document.querySelector('[data-testid="notification-unread"]')?.textContent === '1', null, { timeout: h.UI_TIMEOUT_MS });
      await page.click('[data-testid="notification-bell"]');
      // Read marks of the list are the page's own too.
      await page.click('[data-testid="announcement"] >> nth=0');
      await page.waitForFunction(() => document.querySelector('[data-testid="announcements-unread"]')?.textContent === '1', null, { timeout: h.UI_TIMEOUT_MS });
    });

    await check('announcements: after the source answers 401 a fresh page shows its status text', async () => {
      await setSources({ '/api/announcements': { pages: [{ status: 401 }] } });
      await page.reload({ waitUntil: 'load' });
      await waitForTestId(page, 'announcements', (sel) => document.querySelector(sel)?.dataset.status === 'auth_failed', 'the auth_failed status');
      await page.click('[data-testid="announcements-toggle"]');
      const text = await page.textContent('[data-testid="announcements-status"]');
      assert(text === '公告源拒绝访问', `the status reads ${text}`);
      // The read marks stayed with the page.
      assert((await page.textContent('[data-testid="notification-unread"]')) === '1', 'the centre forgot its read marks');
      await shot(page, 'auth-failed');
    });

    await check('announcements: the page raised no errors', async () => {
      assert(problems.length === 0, problems.join('\n'));
    });
  } finally {
    h.log(`# announcements screenshots: ${shots.length}`);
    source.stop();
    await stopSuite(h, { mockApi: { stop: () => undefined }, browser, corvane, sandbox });
  }
}
