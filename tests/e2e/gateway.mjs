// Remote access as the user meets it in the window, with the agent Corvane installs (its
// runtime from the real-agent suite's cache), the mock model API and the loopback relay
// (tests/peers/mock-gateway.mjs):
//   - settings, "远程访问": off until switched on; on, it shows "远程网关：已连接" once the relay
//     took the connection;
//   - "生成配对二维码" shows a QR code that an independent decoder (jsqr with pngjs) reads back
//     to the pairing address, whose fragment holds the secret the scripted device then signs with;
//     "已配对" shows only once the device's first signed request arrived;
//   - the device's signed prompt streams live in the chat open on its session, marked "远程",
//     while the model holds its answer half-way; it stays in the column when it ends, no
//     message or run row holds it, and after a reload the desktop shows it no more;
//   - the device's open_session shows that session in the window; its delete_session takes the
//     session off the side bar and the view;
//   - after "解除配对" the device's signed prompt is refused and never reaches the model;
//   - switching access off: the relay gets "offline", then the close.
// Screenshots: build/e2e/gateway-NN-*.png.

import { readdir, readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import path from 'node:path';
import { suiteShots } from './chat.mjs';
import { TURN_TIMEOUT_MS } from './real-agent.mjs';
import { pageCall, startGatewayRoad, UNAUTHENTICATED } from './gateway-road.mjs';

const PROMPT = 'Remote prompt sent from the paired phone.';
const FIRST_HALF = 'The remote answer begins here,';
const SECOND_HALF = ' and it ends with GATEWAY-WINDOW-9.';
const HOLD = 'remote-half-way';
const AFTER_UNPAIR = 'A prompt from the device after it was unpaired.';

/** Every regular file below `dir` (links are not followed). */
async function filesUnder(dir) {
  const out = [];
  for (const e of await readdir(dir, { withFileTypes: true, recursive: true }).catch(() => [])) {
    if (e.isFile()) out.push(path.join(e.parentPath ?? e.path, e.name));
  }
  return out;
}

/** The text a QR code in a base64 PNG holds, read by jsqr (from tests/peers). */
function decodeQr(h, base64) {
  const require = createRequire(path.join(h.peersDir, 'package.json'));
  const { PNG } = require('pngjs');
  const jsQR = require('jsqr');
  const png = PNG.sync.read(Buffer.from(base64, 'base64'));
  const code = jsQR(new Uint8ClampedArray(png.data.buffer, png.data.byteOffset, png.data.length), png.width, png.height);
  h.assert(code, `no QR code found in the ${png.width}x${png.height} picture`);
  return code.data;
}

export async function gatewaySuite(h) {
  const { check, assert, log, waitForTestId, withTimeout, missingGlyphs } = h;
  const problems = [];
  const road = await startGatewayRoad(h, 'gateway', [
    { when: PROMPT, replies: [{ blocks: [{ text: FIRST_HALF }, { hold: HOLD }, { text: SECOND_HALF }] }] },
    { when: AFTER_UNPAIR, replies: [{ text: 'must not be asked' }] },
  ]);
  const { projectDir, recorded, frames, until, send } = road;
  const { shots, shot } = await suiteShots(h, 'gateway');

  try {
    const { target, page } = await road.startPage(problems);
    let sessionId = '';
    let secret = '';
    const text = (testId) => page.locator(`[data-testid="${testId}"]`).first().innerText({ timeout: h.UI_TIMEOUT_MS });
    const showsText = (testId, want, what) =>
      waitForTestId(page, testId, new Function('sel', `return document.querySelector(sel)?.textContent === ${JSON.stringify(want)}`), what);
    const openSettings = async () => {
      await page.evaluate(() => (location.hash = '#/settings'));
      await waitForTestId(page, 'remote-access-settings', (sel) => document.querySelector(sel) !== null, 'the remote access settings');
      await page.locator('[data-testid="remote-access-settings"]').scrollIntoViewIfNeeded();
    };
    const upgrades = async (from = 0) => (await recorded()).slice(from).filter((r) => r.kind === 'upgrade' && r.status === 101).length;
    const screenOk = async () => {
      const { texts, checked, missing } = await withTimeout(missingGlyphs(page), h.UI_TIMEOUT_MS, 'glyph check');
      assert(texts > 0 && checked > 0 && missing.length === 0, `missing glyphs: ${missing.slice(0, 10).join(', ')}`);
      const section = await text('remote-access-settings');
      assert(!/[A-Za-z]{3,}/.test(section), `the remote access section holds English or a code: ${section}`);
    };

    await check('gateway: remote access is off until the user switches it on, then the relay connection shows', async () => {
      sessionId = await road.openSession(page, target);
      await openSettings();
      await showsText('remote-access-status', '远程网关：未开启', 'the switched-off state');
      assert(!(await page.locator('[data-testid="remote-access-toggle"]').isChecked()), 'remote access is on by default');
      assert((await text('remote-access-paired')) === '未配对', 'a device is paired before any pairing');
      assert((await recorded()).every((r) => r.kind !== 'upgrade'), 'Corvane reached the relay while remote access was off');
      await shot(page, 'off');
      // The switch follows the native answer, not the click: it is clicked, then read.
      await page.click('[data-testid="remote-access-toggle"]');
      await showsText('remote-access-status', '远程网关：已连接', 'the relay connection');
      assert(await page.locator('[data-testid="remote-access-toggle"]').isChecked(), 'the switch reads off while connected');
      assert((await upgrades()) === 1, `the relay took ${await upgrades()} connections`);
      await screenOk();
      await shot(page, 'connected');
    }, { isFatal: true });

    await check('gateway: the pairing QR code decodes back to the pairing address that carries the secret', async () => {
      await page.click('[data-testid="remote-access-pair"]');
      await waitForTestId(page, 'remote-access-qr', (sel) => (document.querySelector(sel)?.getAttribute('src') ?? '').startsWith('data:image/png;base64,'), 'the QR code');
      const src = await page.locator('[data-testid="remote-access-qr"]').getAttribute('src');
      const url = decodeQr(h, src.slice('data:image/png;base64,'.length));
      assert(url.startsWith(`${road.relayBase}/pair?token=tok-1#secret=`), `the QR code reads ${url}`);
      secret = url.split('#secret=')[1];
      assert(/^[A-Za-z0-9_-]{43}$/.test(secret), `the pairing secret reads ${secret}`);
      const expiry = await text('remote-access-expiry');
      const left = Number(/^(\d+) 秒后过期$/.exec(expiry)?.[1]);
      assert(left > 0 && left <= 300, `the count-down reads ${expiry}`);
      // A code nobody has used yet pairs nothing: the count-down is all there is.
      assert((await page.locator('[data-testid="remote-access-paired"]').count()) === 0, 'a pairing state is shown before any device used the code');
      const pairCalls = (await recorded()).filter((r) => r.kind === 'http' && r.path === '/api/v1/devices/pair-token');
      assert(pairCalls.length === 1 && !pairCalls[0].body.includes(secret), 'the relay was asked for a token once, and never told the secret');
      await screenOk();
      await page.locator('[data-testid="remote-access-expiry"]').scrollIntoViewIfNeeded();
      await shot(page, 'qr-code');
      // The device's first signed request pairs it: the window follows without a reload.
      await send([{ type: 'metadata.query', id: 'first-proof', payload: { query: 'projects' }, secret }]);
      await waitForTestId(page, 'remote-access-paired', (sel) => /^已配对（.+）$/.test(document.querySelector(sel)?.textContent ?? ''), 'the paired state');
      assert((await page.locator('[data-testid="remote-access-qr"]').count()) === 0, 'the used QR code is still shown');
      await shot(page, 'paired');
    }, { isFatal: true });

    await check('gateway: the signed prompt streams live in the open chat, marked 远程, and stays when it ends', async () => {
      await page.evaluate((id) => (location.hash = `#/s/${encodeURIComponent(id)}`), sessionId);
      await waitForTestId(page, 'chat-view', new Function('sel', `return document.querySelector(sel)?.dataset.session === ${JSON.stringify(sessionId)}`), 'the session');
      const sent = await send([road.chat('remote-1', sessionId, PROMPT, { secret })]);
      assert(sent.sent === 1, `the relay had ${sent.sent} connections`);
      const live = '[data-testid="live-turn"][data-remote="true"][data-done="false"]';
      await page.waitForFunction(
        ([sel, half]) => document.querySelector(sel)?.textContent.includes(half),
        [live, FIRST_HALF],
        { timeout: TURN_TIMEOUT_MS, polling: 50 },
      );
      assert((await page.locator(`${live} [data-testid="turn-remote"]`).innerText()) === '远程', 'the streaming turn is not marked 远程');
      await shot(page, 'streaming');
      await road.releaseHold(HOLD);
      const done = '[data-testid="message"][data-remote="true"]';
      // Read as drawn (innerText), not as the DOM holds it: the finished turn's text stands in
      // the DOM a moment before it is laid out, while the view follows it to the end.
      let shown = '';
      const whole = () => shown.includes('远程') && shown.includes(FIRST_HALF) && shown.includes(SECOND_HALF.trim());
      await until('the finished remote turn, marked 远程, with both halves', async () => {
        shown = await page.locator(done).innerText().catch(() => '');
        return whole();
      }).catch(() => {});
      assert(whole(), `the finished turn reads ${shown}`);
      // A hand-off takes a stored message: none is offered on this one.
      assert(!shown.includes('交给专家'), 'the remote turn offers a hand-off of a message that is not stored');
      await until('the end of the stream at the relay', async () =>
        (await frames()).some((f) => f.type === 'chat.stream' && f.payload.done === true && f.payload.event?.type === 'turn_complete'));
      await shot(page, 'finished');
    });

    await check('gateway: nothing of the remote turn is stored, and after a reload the desktop shows it no more', async () => {
      const messages = road.sqlRows(`SELECT role || ': ' || substr(content, 1, 60) FROM messages WHERE session_id = '${sessionId}'`);
      assert(messages.length === 0, `messages stored: ${messages.join('\n')}`);
      const runs = road.sqlRows(`SELECT run_id || ' ' || phase FROM session_run_checkpoints WHERE session_id = '${sessionId}'`);
      assert(runs.length === 0, `runs stored: ${runs.join('\n')}`);
      await page.reload({ waitUntil: 'load' });
      await waitForTestId(page, 'chat-empty', (sel) => document.querySelector(sel) !== null, 'the empty chat after the reload');
      const body = await page.locator('body').innerText();
      const marks = await page.locator('[data-testid="turn-remote"]').count();
      assert(!body.includes(FIRST_HALF) && marks === 0, 'the reloaded page still shows the remote turn');
      await shot(page, 'reloaded');
    });

    await check('gateway: the device opens a session in the window, and one it deletes leaves the list and the view', async () => {
      const other = await pageCall(h, page, 'session_create', { project_path: projectDir, title: '远程打开的会话' });
      assert(other?.id, `session_create answered ${JSON.stringify(other)}`);
      // The side bar reads its lists afresh with the page.
      await page.reload({ waitUntil: 'load' });
      const row = (id) => `[data-testid="session-row"][data-id="${id}"]`;
      await page.waitForSelector(row(other.id), { timeout: h.UI_TIMEOUT_MS });
      const control = (id, action, params) => ({ type: 'control.cmd', id, payload: { action, params }, secret });
      const answered = (id) => until(`the answer to ${id}`, async () => (await frames()).find((f) => f.type === 'control.response' && f.id === id));
      await send([control('open-1', 'open_session', { session_id: other.id })]);
      await waitForTestId(page, 'chat-view', new Function('sel', `return document.querySelector(sel)?.dataset.session === ${JSON.stringify(other.id)}`), 'the session the device opened');
      assert((await answered('open-1')).payload.success === true, 'open_session was not answered as done');
      await shot(page, 'opened-remotely');
      await send([control('delete-1', 'delete_session', { session_id: other.id })]);
      const deleted = await answered('delete-1');
      assert(deleted.payload.success === true, `delete_session answered ${JSON.stringify(deleted.payload)}`);
      await page.waitForSelector(row(other.id), { state: 'detached', timeout: h.UI_TIMEOUT_MS });
      await page.waitForFunction(() => location.hash === '#/' || location.hash === '', null, { timeout: h.UI_TIMEOUT_MS });
      assert(road.sqlRows(`SELECT id FROM sessions WHERE id = '${other.id}'`).length === 0, 'the deleted session is still stored');
      assert(await page.locator(row(sessionId)).count() === 1, 'the first session left the list too');
      await shot(page, 'deleted-remotely');
    });

    await check('gateway: after unpairing, the device is refused and its prompt never reaches the model', async () => {
      await openSettings();
      await waitForTestId(page, 'remote-access-paired', (sel) => (document.querySelector(sel)?.textContent ?? '').startsWith('已配对'), 'the paired state after the reload');
      const from = (await recorded()).length;
      await page.click('[data-testid="remote-access-unpair"]');
      await showsText('remote-access-paired', '未配对', 'the unpaired state');
      await until('the connection after unpairing', async () => (await upgrades(from)) >= 1);
      await showsText('remote-access-status', '远程网关：已连接', 'the relay connection after unpairing');
      const sent = await send([road.chat('remote-2', sessionId, AFTER_UNPAIR, { secret })]);
      assert(sent.sent === 1, `the relay had ${sent.sent} connections`);
      const refusal = await until('the refusal', async () =>
        (await frames(from)).find((f) => f.type === 'chat.stream' && f.payload.event?.error === UNAUTHENTICATED));
      assert(refusal.payload.done === true && refusal.payload.session_id === sessionId, JSON.stringify(refusal));
      assert(!(await road.modelSaw(AFTER_UNPAIR)), 'the prompt of the unpaired device reached the model');
      assert((await page.locator('[data-testid="remote-access-qr"]').count()) === 0, 'the QR code of the old pairing is still shown');
      await shot(page, 'unpaired');
    });

    await check('gateway: switching remote access off tells the relay "offline", then closes', async () => {
      const from = (await recorded()).length;
      await page.click('[data-testid="remote-access-toggle"]');
      await showsText('remote-access-status', '远程网关：未开启', 'the switched-off state');
      const after = await until('the close after "offline"', async () => {
        const r = (await recorded()).slice(from);
        return r.some((x) => x.kind === 'close' || x.kind === 'end') ? r : null;
      });
      const offline = after.findIndex((r) => r.kind === 'frame' && JSON.parse(r.text).payload?.agent_status === 'offline');
      const closed = after.findIndex((r) => r.kind === 'close' || r.kind === 'end');
      assert(offline >= 0 && offline < closed, `the relay recorded ${after.map((r) => r.kind).join(', ')}`);
      assert(!(await page.locator('[data-testid="remote-access-pair"]').isVisible()), 'pairing is offered while access is off');
      await screenOk();
      await shot(page, 'off-again');
      // Nothing reached for the relay again meanwhile.
      assert((await upgrades(from)) === 0, 'Corvane connected again after access was switched off');
      log(`# gateway screenshots: ${shots.length} under ${h.artifacts}`);
    });

    await check('gateway: no relay key, pairing secret, nonce or mac is in the window, the log or the stored files', async () => {
      const all = await recorded();
      const kept = new Set([secret]);
      for (const r of all) {
        if (r.kind === 'upgrade' && r.authorization) kept.add(r.authorization.replace(/^Bearer /, ''));
        if (r.kind === 'signed') { kept.add(r.nonce); kept.add(r.mac); }
      }
      assert(kept.size >= 4, `the relay recorded too little to search for: ${kept.size}`);
      const places = [
        ['the window text', await page.locator('body').innerText()],
        ['the page', await page.content()],
        ['the log', road.corvane?.stderr ?? ''],
      ];
      for (const dir of ['XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_RUNTIME_DIR']) {
        for (const file of await filesUnder(road.sandbox.dirs[dir])) places.push([file, (await readFile(file)).toString('latin1')]);
      }
      for (const [where, text] of places)
        for (const k of kept) assert(!text.includes(k), `${where} holds ${k.slice(0, 6)}…`);
    });

    await check('gateway: the page logged no errors', async () => {
      assert(problems.length === 0, problems.join('\n'));
    });
  } finally {
    await road.stop();
  }
}
