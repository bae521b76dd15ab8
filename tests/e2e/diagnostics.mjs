// End-to-end checks of what the window reports to the native diagnostics and of its trace view,
// with a Corvane of its own in a fresh home and the ACP test agent as the agent: a command that
// fails in the page leaves a "frontend_error" record in the diagnostic log; the trace view of a
// session with tool calls shows its rows, an older page, a row's detail and the jump from a tool
// card; its load sends a "load_latest" receipt and a live turn end a "terminal_event" receipt;
// "导出诊断包" in the settings' "关于" section writes the archive into the Downloads folder,
// shows its path and warnings, opens the folder (a recording file manager) and the archive's
// timeline and coverage hold the window's own records.

import { spawnSync } from 'node:child_process';
import { chmod, mkdir, readFile, realpath, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { openProjectByPath, provisionAgent, stopSuite, suiteShots, useMockEndpoint } from './chat.mjs';
import { startSuitePage } from './suite-start.mjs';

const RECORDED = new URL('../fixtures/installed-agent/tools/Bash.json', import.meta.url);
// More tool calls than one page of the trace holds (each call gives four rows).
const CALLS = 70;
const FAILED_CALL = 'bash-failed';
// What the scripted agent writes on its standard error in the second turn, lines the installed
// agent never writes: a marked SDK record, the mention of an SDK debug log (whose file holds a
// key) and an error line that carries a key. Neither key may reach the archive.
const SDK_QUERY = '67e55044-10b1-426f-9247-bb680e5fe0c8';
const SDK_LOG = 'sdk-0f0e0d0c-0b0a-4908-8706-050403020100.txt';
const SDK_FILE_KEY = `sk-ant-api03-${'D'.repeat(40)}sdkfilekey`;
const STDERR_KEY = `sk-ant-api03-${'S'.repeat(40)}stderrkey`;

/** The installed agent's updates of one Bash call, given the tool call id `id`. */
async function bashUpdates(id) {
  const rec = JSON.parse(await readFile(RECORDED, 'utf8'));
  return rec.updates.map((u) => ({ ...u.update, toolCallId: id }));
}

async function scenario(debugDir) {
  const turn = [];
  for (let i = 1; i <= CALLS; i++) for (const update of await bashUpdates(`bash-${i}`)) turn.push({ update });
  // The last call fails: its updates up to the result, then the failed status.
  const failed = (await bashUpdates(FAILED_CALL)).filter((u) => u.status !== 'completed' && u._meta?.claudeCode?.toolResponse === undefined);
  for (const update of failed) turn.push({ update });
  turn.push({ toolUpdate: { toolCallId: FAILED_CALL, status: 'failed' } });
  return {
    initialize: {
      result: { protocolVersion: 1, agentCapabilities: { loadSession: true }, authMethods: [{ id: 'gateway', name: 'gateway' }] },
    },
    prompts: [
      [...turn, { text: '命令已执行。' }, { stopReason: 'end_turn' }],
      [
        { sdkDiagnostic: { envelope: { kind: 'sdk_stderr', schema: 1, fields: { queryId: SDK_QUERY, status: 'line_observed', sequence: 1, httpStatus: 200 } } } },
        { stderr: `SDK debug logs: ${path.join(debugDir, SDK_LOG)}` },
        { stderr: `error: upstream rejected key ${STDERR_KEY}` },
        { text: '第二轮完成。' },
        { stopReason: 'end_turn' },
      ],
    ],
  };
}

/** The window's records in the diagnostic log that `pick` accepts, once there is one (or the limit passes). */
async function logRecords(h, logFile, pick, what) {
  const until = Date.now() + h.UI_TIMEOUT_MS;
  for (;;) {
    const text = await readFile(logFile, 'utf8').catch(() => '');
    const found = [];
    for (const line of text.split('\n')) {
      let r;
      try {
        r = JSON.parse(line);
      } catch {
        continue;
      }
      if (r?.event === 'connection_diagnostic' && pick(r)) found.push(r);
    }
    if (found.length > 0) return found;
    if (Date.now() > until) throw new Error(`${what} not in ${logFile} within ${h.UI_TIMEOUT_MS} ms`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

export async function diagnosticsSuite(h) {
  const { check, assert, log, makeSandbox, waitForTestId } = h;
  const sandbox = await makeSandbox();
  // The file manager the export opens: a script on PATH that records the folder it was given.
  const bin = path.join(sandbox.root, 'bin');
  const opened = path.join(sandbox.root, 'opened.txt');
  await mkdir(bin, { recursive: true });
  await writeFile(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  await chmod(path.join(bin, 'xdg-open'), 0o755);
  await mkdir(path.join(sandbox.dirs.HOME, 'Downloads'), { recursive: true });
  const env = { ...h.baseEnv, ...sandbox.dirs, PATH: `${bin}:${h.baseEnv.PATH ?? '/usr/bin:/bin'}` };
  const logFile = path.join(sandbox.dirs.XDG_RUNTIME_DIR, 'corvane', 'corvane-acp-stderr.log');
  await mkdir(path.join(sandbox.root, 'project'), { recursive: true });
  const projectDir = await realpath(path.join(sandbox.root, 'project'));
  await writeFile(path.join(projectDir, 'README.md'), '# 说明\n');
  const debugDir = path.join(sandbox.root, 'claude', 'debug');
  await mkdir(debugDir, { recursive: true });
  await writeFile(path.join(debugDir, SDK_LOG), `2026-01-01T00:00:00.000Z [ERROR] api error 503, key ${SDK_FILE_KEY}\nan ordinary private line\n`);
  await provisionAgent(h, sandbox, await scenario(debugDir));

  let corvane = null;
  let browser = null;
  const mockApi = h.startMockModelApi();
  const problems = [];
  const { shots, shot } = await suiteShots(h, 'diagnostics');
  const rowsShown = (page) =>
    page.evaluate(() => [...document.querySelectorAll('[data-testid="trace-row"]')].map((r) => ({ seq: Number(r.dataset.seq), type: r.dataset.eventType, call: r.dataset.call, focused: r.dataset.focused === 'true' })));

  try {
    const { target, context, page } = await startSuitePage(h, 'diagnostics', 'in a home with a provisioned agent runtime', {
      env, viewport: { width: 1400, height: 900 }, problems,
      keep: { corvane: (c) => (corvane = c), browser: (b) => (browser = b) },
    });

    await check(
      'diagnostics: the page is open with a model endpoint',
      async () => {
        await page.goto(target.url, { waitUntil: 'load' });
        await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list');
        await useMockEndpoint(h, page, mockApi);
      },
      { isFatal: true },
    );

    await check('diagnostics: a command that fails in the page leaves a "frontend_error" record in the log', async () => {
      const missing = path.join(sandbox.root, 'no-such-project');
      await page.fill('[data-testid="project-path"]', missing);
      await page.click('[data-testid="project-open"]');
      const [record] = await logRecords(h, logFile, (r) => r.kind === 'frontend_error' && r.fields?.phase === 'project_open', 'the report of the failed project_open');
      assert(record.fields.source === 'frontend' && typeof record.fields.error === 'string' && record.fields.error !== '', `the record is ${JSON.stringify(record)}`);
      assert(typeof record.fields.elapsedMs === 'number' && record.fields.elapsedMs >= 0, `elapsedMs is ${record.fields.elapsedMs}`);
      // The call's arguments are filtered: its path and name are no identifiers.
      assert(!('path' in record.fields) && !('name' in record.fields), `the record keeps the call's arguments: ${JSON.stringify(record.fields)}`);
      assert(record.context?.instance === null && record.context?.generation === null, `the record's context is ${JSON.stringify(record.context)}`);
    });

    let sessionId = '';
    await check(
      'diagnostics: a turn with tool calls, one of them failed, is saved',
      async () => {
        await openProjectByPath(h, page, projectDir);
        sessionId = await page.getAttribute('[data-testid="chat-view"]', 'data-session');
        await page.fill('[data-testid="composer-input"]', '执行命令');
        await page.press('[data-testid="composer-input"]', 'Enter');
        await waitForTestId(page, 'message', (sel) => [...document.querySelectorAll(sel)].some((m) => m.textContent.includes('命令已执行。')), 'the saved turn');
        await waitForTestId(page, 'chat-view', (sel) => document.querySelector(sel)?.dataset.busy !== 'true', 'the turn closed');
        await waitForTestId(page, 'tool-card', (sel) => document.querySelector(`${sel}[data-status="failed"]`) !== null, 'the failed tool card');
      },
      { isFatal: true },
    );

    let latest = [];
    await check('diagnostics: the trace view shows the newest page of rows and sends its "load_latest" receipt', async () => {
      await page.click('[data-testid="project-tab-trace"]');
      await waitForTestId(page, 'trace-view', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the loaded trace view');
      latest = await rowsShown(page);
      assert(latest.length === 200, `the newest page shows ${latest.length} rows`);
      assert(latest.every((r, i) => i === 0 || r.seq > latest[i - 1].seq), 'the rows are not in seq order');
      assert(latest.some((r) => r.type === 'tool/call') && latest.some((r) => r.type === 'turn/end'), `row types: ${[...new Set(latest.map((r) => r.type))].join(', ')}`);
      assert((await page.locator('[data-testid="trace-load-earlier"]').count()) === 1, 'no way to older rows');
      const [receipt] = await logRecords(h, logFile, (r) => r.kind === 'frontend_projection' && r.fields?.sessionId === sessionId && r.fields?.origin === 'load_latest', 'the load_latest receipt');
      const last = latest[latest.length - 1].seq;
      assert(receipt.fields.lastSeq === last && receipt.fields.eventCount === 200 && receipt.fields.appliedEventSeq === null, `the receipt is ${JSON.stringify(receipt.fields)}; the view holds 200 rows up to ${last}`);
      assert(receipt.fields.status === 'observed' && receipt.fields.phase === 'store_applied', `the receipt is ${JSON.stringify(receipt.fields)}`);
    });

    await check('diagnostics: a row opens its detail with the payload', async () => {
      const call = latest.find((r) => r.type === 'tool/call');
      await page.click(`[data-testid="trace-row"][data-seq="${call.seq}"] button`);
      await waitForTestId(page, 'trace-detail', (sel) => document.querySelector(sel)?.dataset.state === 'loaded', 'the loaded detail');
      const shown = await page.getAttribute('[data-testid="trace-detail"]', 'data-seq');
      assert(Number(shown) === call.seq, `the detail shows row ${shown}, not ${call.seq}`);
      const summary = await page.textContent('[data-testid="trace-detail-summary"]');
      assert(summary.includes('Bash'), `the detail's summary is ${summary}`);
      await shot(page, 'trace-detail');
    });

    await check('diagnostics: the failed tool card jumps to its row, which shows its error context', async () => {
      await page.click('[data-testid="tool-card"][data-status="failed"] [data-testid="tool-trace-jump"]');
      await waitForTestId(page, 'trace-row', (sel) => [...document.querySelectorAll(sel)].some((r) => r.dataset.focused === 'true'), 'the focused row');
      const focused = (await rowsShown(page)).find((r) => r.focused);
      assert(focused.call === FAILED_CALL && focused.type === 'tool/call', `the jump landed on ${JSON.stringify(focused)}`);
      await page
        .waitForFunction(
          (seq) => {
            const d = document.querySelector('[data-testid="trace-detail"]');
            return Number(d?.dataset.seq) === seq && d?.dataset.state === 'loaded';
          },
          focused.seq,
          { timeout: h.UI_TIMEOUT_MS, polling: 50 },
        )
        .catch(() => {
          throw new Error(`the detail of row ${focused.seq} not shown within ${h.UI_TIMEOUT_MS} ms`);
        });
      const result = await page.locator(`[data-testid="trace-row"][data-call="${FAILED_CALL}"][data-event-type="tool/result"]`).first();
      assert((await result.locator('[data-testid="trace-row-error"]').count()) === 1, 'the failed result row shows no error context');
      await shot(page, 'trace-failed-call');
    });

    await check('diagnostics: a jump to the first call reads the page that ends with its row, and the gap and older rows load on demand', async () => {
      // The first call's card: opened, it offers the jump too.
      const first = page.locator('[data-testid="tool-card"]').first();
      await first.locator('.tool-head').click();
      await first.locator('[data-testid="tool-trace-jump"]').click();
      await waitForTestId(page, 'trace-row', (sel) => [...document.querySelectorAll(sel)].some((r) => r.dataset.focused === 'true' && r.dataset.call === 'bash-1'), 'the first call focused');
      const afterJump = await rowsShown(page);
      assert(afterJump.length > 200, `the jump added no rows (${afterJump.length})`);
      await waitForTestId(page, 'trace-load-gap', (sel) => document.querySelector(sel) !== null, 'the gap between the pages');
      await page.click('[data-testid="trace-load-gap"]');
      await waitForTestId(page, 'trace-load-gap', (sel) => document.querySelector(sel) === null, 'the gap filled');
      if ((await page.locator('[data-testid="trace-load-earlier"]').count()) > 0) {
        await page.click('[data-testid="trace-load-earlier"]');
        await waitForTestId(page, 'trace-load-earlier', (sel) => document.querySelector(sel) === null, 'every older row read');
      }
      const all = await rowsShown(page);
      assert(all.every((r, i) => i === 0 || r.seq > all[i - 1].seq), 'the rows are not in seq order after the merges');
      const calls = new Set(all.filter((r) => r.type === 'tool/call').map((r) => r.call));
      assert(calls.size === CALLS + 1, `the view holds the calls of ${calls.size} tools`);
      await shot(page, 'trace-view');
    });

    await check('diagnostics: the trace view\'s Chinese texts render with real glyphs', async () => {
      const { texts, checked, missing } = await h.withTimeout(h.missingGlyphs(page), h.UI_TIMEOUT_MS, 'glyph check');
      assert(texts > 0 && checked > 0, 'the page shows no Chinese text to check');
      assert(missing.length === 0, `${missing.length} of ${checked} characters have no font: ${missing.slice(0, 5).join(', ')}`);
    });

    await check('diagnostics: a live turn end is merged into the open trace view and sends its "terminal_event" receipt', async () => {
      const before = await rowsShown(page);
      await page.fill('[data-testid="composer-input"]', '再来一轮');
      await page.press('[data-testid="composer-input"]', 'Enter');
      await waitForTestId(
        page,
        'trace-row',
        (sel) => {
          const ends = [...document.querySelectorAll(sel)].filter((r) => r.dataset.eventType === 'turn/end');
          return ends.length >= 2;
        },
        'the second turn end in the trace view',
      );
      const after = await rowsShown(page);
      const end = after.filter((r) => r.type === 'turn/end').at(-1);
      assert(end.seq > before[before.length - 1].seq, `the new turn end ${end.seq} is not newer than the rows held`);
      const [receipt] = await logRecords(
        h,
        logFile,
        (r) => r.kind === 'frontend_projection' && r.fields?.sessionId === sessionId && r.fields?.origin === 'terminal_event' && r.fields?.appliedEventSeq === end.seq,
        'the terminal_event receipt',
      );
      assert(receipt.fields.lastSeq >= end.seq && receipt.fields.eventCount >= before.length + 1, `the receipt is ${JSON.stringify(receipt.fields)}`);
    });

    await check('diagnostics: "导出诊断包" saves the archive, shows its path and warnings and opens its folder', async () => {
      await page.click('[data-testid="open-settings"]');
      await waitForTestId(page, 'diagnostics-export-button', (sel) => document.querySelector(sel) !== null, 'the export action');
      await page.click('[data-testid="diagnostics-export-button"]');
      await waitForTestId(page, 'diagnostics-export', (sel) => ['done', 'failed'].includes(document.querySelector(sel)?.dataset.state), 'the export to end');
      const state = await page.getAttribute('[data-testid="diagnostics-export"]', 'data-state');
      const error = state === 'failed' ? await page.textContent('[data-testid="diagnostics-export-error"]') : '';
      assert(state === 'done', `the export failed: ${error}`);
      const shown = await page.textContent('[data-testid="diagnostics-export-path"]');
      const prefix = '诊断包已保存：';
      assert(shown.startsWith(prefix), `the page shows ${shown}`);
      const zip = shown.slice(prefix.length);
      const folder = path.join(sandbox.dirs.HOME, 'Downloads', 'Corvane Diagnostics');
      assert(path.dirname(zip) === folder && /^corvane-diagnostics-\d{8}-\d{6}-[0-9a-f]{32}\.zip$/.test(path.basename(zip)), `the archive is ${zip}`);
      const warnings = await page.locator('[data-testid="diagnostics-export-warnings"] li').allTextContents();
      assert(warnings[0]?.startsWith('凭据和无关私密正文已脱敏或省略'), `the warnings are ${JSON.stringify(warnings)}`);
      const openedText = await readFile(opened, 'utf8').catch(() => '');
      assert(openedText === `${folder}\n`, `the file manager was asked to open ${JSON.stringify(openedText)}`);
      await page.locator('[data-testid="diagnostics-export-result"]').scrollIntoViewIfNeeded();
      await shot(page, 'diagnostics-export');

      const entry = (name) => {
        const r = spawnSync('unzip', ['-p', zip, name], { encoding: 'utf8', maxBuffer: 256 * 1024 * 1024 });
        assert(r.status === 0, `unzip ${name}: ${r.stderr}`);
        return r.stdout;
      };
      const timeline = JSON.parse(entry('timeline.json'));
      const reported = timeline.records.find((r) => r.kind === 'frontend_error' && r.fields?.phase === 'project_open');
      assert(reported, 'timeline.json holds no "frontend_error" record of the failed project_open');
      const receipts = timeline.records.map((r, i) => ({ r, i })).filter(({ r }) => r.kind === 'frontend_projection').map(({ i }) => `/records/${i}`);
      const coverage = JSON.parse(entry('coverage.json'));
      const projection = coverage.stages.find((s) => s.stage === 'projection_delivery');
      assert(projection?.status === 'observed' && projection.evidence.some((e) => e.file === 'timeline.json' && receipts.includes(e.pointer)), `projection_delivery cites ${JSON.stringify(projection?.evidence?.slice(0, 3))}; receipts are at ${receipts.slice(0, 3)}`);
      assert(coverage.client_observations.store_receipts.length === receipts.length && receipts.length >= 2, `${coverage.client_observations.store_receipts.length} store receipts for ${receipts.length} records`);
      const listed = spawnSync('unzip', ['-Z1', zip], { encoding: 'utf8' }).stdout.split('\n').filter(Boolean);
      assert(listed.includes(`sdk-logs/${SDK_LOG}`), `the archive lists ${listed.join(', ')}`);
      assert(entry(`sdk-logs/${SDK_LOG}`).includes('api error 503'), 'the SDK excerpt lost its error line');
      assert(timeline.records.some((r) => r.kind === 'sdk_stderr' && r.fields?.queryId === SDK_QUERY), 'timeline.json holds no record of the marked SDK line');
      assert(coverage.sdk_diagnostics.queries.some((q) => q.query_id === SDK_QUERY), `coverage.json's SDK queries are ${JSON.stringify(coverage.sdk_diagnostics.queries)}`);
      for (const name of listed) {
        const r = spawnSync('unzip', ['-p', zip, name], { maxBuffer: 256 * 1024 * 1024 });
        for (const key of [SDK_FILE_KEY, STDERR_KEY]) assert(!r.stdout.includes(Buffer.from(key)), `a planted key is in ${name}`);
      }
      const calls = JSON.parse(entry('calls.json'));
      const failedResult = calls.records.find((r) => r.call_id === FAILED_CALL && r.event === 'tool/result');
      assert(failedResult?.tool_identity_status === 'observed', `the failed call's result is ${JSON.stringify(failedResult)}`);
    });

    await check('diagnostics: the page logged no errors and no policy violations', async () => {
      assert(problems.length === 0, problems.join('\n'));
      log(`# diagnostics screenshots: ${shots.length} under ${h.artifacts}`);
    });
  } finally {
    await stopSuite(h, { mockApi, browser, corvane, sandbox });
  }
}
