// What the remote-access suites share: a sandbox whose agent runtime comes from the real-agent
// suite's cache, the mock model API with the suite's turns, the loopback relay
// (tests/peers/mock-gateway.mjs) with readers of what it recorded, the scripted paired device
// that sends frames through it, and the SQL reader of Corvane's database.

import { mkdir, writeFile } from 'node:fs/promises';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { startPeer } from './account.mjs';
import { openProjectByPath, readRecords, stopSuite, useMockEndpoint } from './chat.mjs';
import { startSuitePage } from './suite-start.mjs';
import { linkRuntimeCache, provision, scenarioEnv, TURN_TIMEOUT_MS, waitForRuntime } from './real-agent.mjs';
import { runtimeCacheDir } from '../peers/runtime-cache.mjs';

export const UNAUTHENTICATED = 'GATEWAY_UNAUTHENTICATED: 远程设备未配对或签名无效';

/**
 * Starts the road for suite `name` with the mock model's `turns`, as the fatal check "`name`:
 * the loopback relay starts". `road.startPage(problems)` then starts Corvane on it and a page;
 * `road.stop()` ends whatever started and removes the sandbox.
 */
export async function startGatewayRoad(h, name, turns) {
  const cacheDir = runtimeCacheDir();
  await provision(h, cacheDir);
  const sandbox = await h.makeSandbox();
  await linkRuntimeCache(sandbox, cacheDir);
  const projectDir = path.join(sandbox.root, 'project');
  await mkdir(projectDir, { recursive: true });
  const configFile = path.join(sandbox.root, 'mock-gateway.json');
  const recordFile = path.join(sandbox.root, 'mock-gateway.jsonl');
  await writeFile(configFile, '{}');

  const mockApi = h.startMockModelApi();
  const relay = startPeer(h, 'mock-gateway.mjs', ['--config', configFile, '--record', recordFile]);
  const road = { sandbox, projectDir, mockApi, corvane: null, browser: null, relayBase: '', env: null };
  road.stop = async () => {
    relay.stop();
    await stopSuite(h, { mockApi, browser: road.browser, corvane: road.corvane, sandbox });
  };
  let base = '';
  /** More turns for the mock model, after those it has. */
  road.addTurns = async (more) => {
    const posted = await fetch(`${base}/__turns`, { method: 'POST', body: JSON.stringify(more) });
    h.assert(posted.ok, `the mock refused the turns: ${posted.status}`);
  };
  try {
    base = await mockApi.ready;
    road.relayBase = await h.check(`${name}: the loopback relay starts`, () => relay.ready, { isFatal: true });
    await road.addTurns(turns);
  } catch (e) {
    await road.stop();
    throw e;
  }
  road.env = {
    ...scenarioEnv(h, sandbox),
    CORVANE_GATEWAY_URL: `${road.relayBase.replace('http:', 'ws:')}/ws/v1/connect`,
    CORVANE_GATEWAY_HTTP_URL: `${road.relayBase}/`,
  };

  /** Corvane with the relay's addresses and a page on it, as startSuitePage; answers {target, page}. */
  road.startPage = (problems) =>
    startSuitePage(h, name, 'with the runtime from the cache', {
      env: road.env, viewport: { width: 1280, height: 860 }, problems,
      keep: { corvane: (c) => (road.corvane = c), browser: (b) => (road.browser = b) },
    });
  /** The page on Corvane with the mock model as its endpoint and the project open; answers its session's id. */
  road.openSession = async (page, target) => {
    await page.goto(target.url, { waitUntil: 'load' });
    await waitForRuntime(h, page, h.UI_TIMEOUT_MS);
    await useMockEndpoint(h, page, mockApi);
    await openProjectByPath(h, page, projectDir);
    const id = await page.locator('[data-testid="chat-view"]').getAttribute('data-session');
    h.assert(id, 'the chat names no session');
    return id;
  };
  /** Every event the relay recorded, oldest first. */
  road.recorded = async () =>
    readRecords(recordFile);
  /** The frames the desktop sent, parsed, from the `from`th record on. */
  road.frames = async (from = 0) =>
    (await road.recorded()).slice(from).filter((r) => r.kind === 'frame').map((r) => JSON.parse(r.text));
  road.until = async (what, predicate, limit = TURN_TIMEOUT_MS) => {
    const end = Date.now() + limit;
    for (;;) {
      const got = await predicate();
      if (got) return got;
      if (Date.now() > end) throw new Error(`${what} not seen within ${limit} ms\n${road.corvane?.stderrTail().slice(-3000) ?? ''}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  };
  /** Whether the model was asked anything holding `text`. */
  road.modelSaw = async (text) =>
    (await (await fetch(`${base}/__requests`)).json()).some((r) => r.path === '/v1/messages' && r.body.includes(text));
  road.releaseHold = (id) => fetch(`${base}/__hold?release=${encodeURIComponent(id)}`);
  /** The paired device sends these request frames on every open connection; answers {sent}. */
  road.send = (requests) => fetch(`${road.relayBase}/__send`, { method: 'POST', body: JSON.stringify(requests) }).then((r) => r.json());
  /** A chat.message of the device, signed when `extra.secret` is given. */
  road.chat = (id, sessionId, content, extra = {}) => ({
    type: 'chat.message', id, payload: { session_id: sessionId, project_path: projectDir, content }, ...extra,
  });
  /** The rows `sql` reads from Corvane's database, one text a row. */
  road.sqlRows = (sql) => {
    const db = path.join(sandbox.dirs.XDG_DATA_HOME, 'com.corvane.app', 'corvane.db');
    const out = spawnSync('sqlite3', ['-cmd', '.timeout 5000', db, sql], { encoding: 'utf8' });
    h.assert(out.status === 0, `sqlite3 failed: ${out.stderr}`);
    return out.stdout.split('\n').filter(Boolean);
  };
  return road;
}

/** A command of the page through its IPC client; a result that came as JSON text is parsed. */
export async function pageCall(h, page, name, args) {
  const got = await h.pageIpc(page, new Function('call', `return call(${JSON.stringify(name)}, ${JSON.stringify(args)})`), name);
  h.assert(got.ok, `${name} answered ${JSON.stringify(got)}`);
  if (typeof got.result !== 'string') return got.result;
  try {
    return JSON.parse(got.result);
  } catch {
    return got.result;
  }
}
