// End-to-end secret audit of the diagnostics export with the agent Corvane installs (its
// runtime from the real-agent suite's cache), the mock model API on 127.0.0.1 and the real
// database: secrets are planted in the places the export reads (an endpoint's key and URL, the
// settings, a queued draft, a legacy question of a run, a message, a project file that the
// agent reads with a real Read call, the standard error of an MCP server the agent starts), one
// real turn runs, then `export_diagnostics` is called
// over /ipc and every unpacked entry is searched byte for byte. The same archive must pair the
// Read's duration and identity in calls.json, hold no false alarm in findings.json and name the
// declared agent versions in coverage.json.

import { spawnSync } from 'node:child_process';
import { chmod, mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { openProjectByPath, stopSuite, suiteShots, useMockEndpoint } from './chat.mjs';
import { startSuitePage } from './suite-start.mjs';
import { agentTurns, linkRuntimeCache, provision, scenarioEnv, waitForRuntime } from './real-agent.mjs';
import { runtimeCacheDir } from '../peers/runtime-cache.mjs';

const PROMPT = 'Read the secret file. 私密消息正文-DIAG-7731';
const ANSWER = 'The secret file is read.';
const PLANTED = {
  fileBearer: 'diagBearerToken0123456789abcdefXYZ',
  fileKey: `sk-ant-api03-${'F'.repeat(40)}filekey`,
  endpointKey: `sk-ant-api03-${'E'.repeat(40)}endpointkey`,
  urlUser: 'diagurluser',
  urlPass: 'diagurlpass77',
  urlQuery: 'diagq9',
  urlFragment: 'state=diagfrag0123456789',
  settingKey: 'sk-proj-diagsettingsapikey0123456789',
  authToken: 'diag-auth-token-plain-42',
  draft: '排队草稿正文-DIAG-5512',
  question: '旧版提问正文-DIAG-4410',
  message: '私密消息正文-DIAG-7731',
  mcpKey: `sk-ant-api03-${'M'.repeat(40)}mcpstderrkey`,
};
const MCP_LINE = 'diag-mcp startup error: upstream refused key';

const sqlText = (s) => `'${s.replaceAll("'", "''")}'`;

export async function diagnosticsAgentSuite(h) {
  const { check, assert, log, makeSandbox, pageIpc, waitForTestId } = h;
  const cacheDir = runtimeCacheDir();
  await provision(h, cacheDir);
  const sandbox = await makeSandbox();
  await linkRuntimeCache(sandbox, cacheDir);
  const bin = path.join(sandbox.root, 'bin');
  const opened = path.join(sandbox.root, 'opened.txt');
  await mkdir(bin, { recursive: true });
  await writeFile(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  await chmod(path.join(bin, 'xdg-open'), 0o755);
  await mkdir(path.join(sandbox.dirs.HOME, 'Downloads'), { recursive: true });
  const env = { ...scenarioEnv(h, sandbox), PATH: `${bin}:${h.baseEnv.PATH ?? '/usr/bin:/bin'}` };
  // The project lives in the home folder, as a user's does, so the audit can say where that path appears.
  const projectDir = path.join(sandbox.dirs.HOME, 'project');
  await mkdir(projectDir, { recursive: true });
  const secretFile = path.join(projectDir, 'secrets.env');
  await writeFile(secretFile, `Authorization: Bearer ${PLANTED.fileBearer}\nANTHROPIC_API_KEY=${PLANTED.fileKey}\n`);
  // A repository, as a user's project is: the window's Git overview then has nothing to report.
  for (const args of [['init', '-q'], ['-c', 'user.name=e2e', '-c', 'user.email=e2e@127.0.0.1', 'commit', '-q', '--allow-empty', '-m', 'start']]) {
    const git = spawnSync('git', args, { cwd: projectDir, encoding: 'utf8' });
    assert(git.status === 0, `git ${args.join(' ')}: ${git.stderr}`);
  }
  const dbFile = path.join(sandbox.dirs.XDG_DATA_HOME, 'com.corvane.app', 'corvane.db');
  const sqlite = (sql) => {
    const done = spawnSync('sqlite3', [dbFile, sql], { encoding: 'utf8' });
    assert(done.status === 0, `sqlite3 answered ${done.status}: ${done.stderr}`);
  };

  let corvane = null;
  let browser = null;
  const mockApi = h.startMockModelApi();
  const problems = [];
  const { shots, shot } = await suiteShots(h, 'diagnostics-agent');
  const { saved, idle, send } = agentTurns(() => corvane);
  const base = await mockApi.ready;

  try {
    const turns = [{ when: 'Read the secret file.', replies: [{ tool: { id: 'toolu_diag_read', name: 'Read', input: { file_path: secretFile } } }, { text: ANSWER }] }];
    const posted = await fetch(`${base}/__turns`, { method: 'POST', body: JSON.stringify(turns) });
    assert(posted.ok, `the mock refused the turns: ${posted.status}`);
    const { target, page } = await startSuitePage(h, 'diagnostics-agent', 'with the runtime from the cache', {
      env, viewport: { width: 1280, height: 860 }, problems,
      keep: { corvane: (c) => (corvane = c), browser: (b) => (browser = b) },
    });

    await check(
      'diagnostics-agent: the project opens with the mock endpoint and the planted records',
      async () => {
        await page.goto(target.url, { waitUntil: 'load' });
        await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list');
        await waitForRuntime(h, page, h.UI_TIMEOUT_MS);
        await useMockEndpoint(h, page, mockApi);
        const url = `https://${PLANTED.urlUser}:${PLANTED.urlPass}@h.example/v1?code=${PLANTED.urlQuery}#${PLANTED.urlFragment}`;
        const checkpoint = JSON.stringify({ runId: 'r-planted', sessionId: 's-planted', inputId: 'i-planted-run', phase: 'closed', revision: 0,
          legacyFollowup: { callId: 'c-planted', revision: 0, state: 'answered', question: PLANTED.question, options: [PLANTED.question] } });
        const draft = JSON.stringify({ inputId: 'i-planted', sessionId: 's-planted', text: PLANTED.draft });
        sqlite(
          `INSERT INTO settings (key, value) VALUES ('apiKey', ${sqlText(PLANTED.settingKey)}), ('authToken', ${sqlText(PLANTED.authToken)});` +
          `INSERT INTO api_endpoints (id, name, url, encrypted_api_key, models) VALUES ('e-planted', 'Planted', ${sqlText(url)}, ${sqlText(PLANTED.endpointKey)}, '[]');` +
          `INSERT INTO sessions (id, title, model, created_at, updated_at) VALUES ('s-planted', 'planted', 'm', datetime('now'), datetime('now'));` +
          `INSERT INTO session_run_checkpoints (run_id, session_id, input_id, phase, revision, checkpoint_json) VALUES ('r-planted', 's-planted', 'i-planted-run', 'closed', 0, ${sqlText(checkpoint)});` +
          `INSERT INTO session_inputs (input_id, session_id, status, dispatched, draft_json) VALUES ('i-planted', 's-planted', 'delivered', 1, ${sqlText(draft)});`,
        );
        // An MCP server the agent starts, whose standard error names a key on a line holding "error".
        const spec = { command: process.execPath, args: [path.join(h.peersDir, 'mcp-test-server.mjs'), '--pid-file', path.join(sandbox.root, 'diag-mcp.pid'), '--stderr', `${MCP_LINE} ${PLANTED.mcpKey}`] };
        const runtime = { state: 'unloaded', reloadRequired: false, lastRuntimeAt: null, error: null };
        const config = { id: 'diag-mcp', enabled: true, source: 'local', spec, runtime };
        const saved = await pageIpc(page, new Function('call', `return call('mcp_server_save', ${JSON.stringify({ config })})`), 'mcp_server_save');
        assert(saved.ok, `mcp_server_save answered ${JSON.stringify(saved)}`);
        await openProjectByPath(h, page, projectDir);
      },
      { isFatal: true },
    );

    await check(
      'diagnostics-agent: a real turn reads the secret file with the Read tool',
      async () => {
        await send(page, PROMPT);
        await saved(page, ANSWER, 'the answer after the Read');
        await idle(page, 'the turn closed');
        const card = await page.locator('[data-testid="tool-card"][data-tool="Read"]').first().getAttribute('data-status');
        assert(card === 'completed', `the Read card is ${card}`);
      },
      { isFatal: true },
    );

    let entries = new Map();
    let answer = null;
    await check(
      'diagnostics-agent: export_diagnostics over /ipc writes the archive into Downloads and opens its folder',
      async () => {
        const got = await pageIpc(page, (call) => call('export_diagnostics', {}), 'export_diagnostics');
        assert(got.ok, `export_diagnostics answered ${JSON.stringify(got)}`);
        answer = typeof got.result === 'string' ? JSON.parse(got.result) : got.result;
        const folder = path.join(sandbox.dirs.HOME, 'Downloads', 'Corvane Diagnostics');
        assert(path.dirname(answer.zipPath) === folder, `the archive is ${answer.zipPath}`);
        assert((await readFile(opened, 'utf8').catch(() => '')) === `${folder}\n`, 'the folder was not opened');
        const list = spawnSync('unzip', ['-Z1', answer.zipPath], { encoding: 'utf8' });
        assert(list.status === 0, `unzip -Z1: ${list.stderr}`);
        for (const name of list.stdout.split('\n').filter(Boolean)) {
          const r = spawnSync('unzip', ['-p', answer.zipPath, name], { maxBuffer: 256 * 1024 * 1024 });
          assert(r.status === 0, `unzip -p ${name}`);
          entries.set(name, r.stdout);
        }
        assert(entries.size === answer.fileCount, `${entries.size} entries for fileCount ${answer.fileCount}`);
      },
      { isFatal: true },
    );

    await check('diagnostics-agent: no planted secret is in any entry of the archive', async () => {
      const found = [];
      for (const [name, bytes] of entries)
        for (const [what, secret] of Object.entries(PLANTED)) if (bytes.includes(Buffer.from(secret))) found.push(`${what} in ${name}`);
      assert(found.length === 0, found.join('; '));
      // Tool inputs keep their paths by design: say where the home folder appears.
      const home = Buffer.from(sandbox.dirs.HOME);
      const withHome = [...entries].filter(([, bytes]) => bytes.includes(home)).map(([name]) => name);
      log(`# diagnostics-agent: the home folder's path appears in ${withHome.length ? withHome.join(', ') : 'no entry'}`);
      const withMcp = [...entries].filter(([, bytes]) => bytes.includes(Buffer.from(MCP_LINE))).map(([name]) => name);
      // (The installed agent keeps its MCP servers' standard error to itself: the line is expected in no entry.)
      log(`# diagnostics-agent: the MCP server's stderr line appears in ${withMcp.length ? withMcp.join(', ') : 'no entry'}`);
      // The key sits on a line the agent's MCP server really wrote: the server ran.
      assert(/^\d+\n/.test(await readFile(path.join(sandbox.root, 'diag-mcp.pid'), 'utf8').catch(() => '')), 'the MCP server never started');
    });

    await check('diagnostics-agent: calls.json pairs the turn\'s duration and the Read\'s identity', async () => {
      const calls = JSON.parse(entries.get('calls.json'));
      const result = calls.records.find((r) => r.event === 'tool/result' && r.tool_name === 'Read');
      assert(result, `no Read result among ${calls.records.map((r) => `${r.event}:${r.tool_name}`).join(', ')}`);
      assert(result.tool_identity_status === 'observed' && Number.isInteger(result.tool_identity_seq), `the result is ${JSON.stringify(result)}`);
      const call = calls.records.find((r) => r.seq === result.tool_identity_seq);
      const brief = (r) => JSON.stringify(r && { seq: r.seq, event: r.event, at: r.timestamp_ms, time: r.time_source, session: r.session_id, turn: r.turn_id, instance: r.runtime_instance_id, call: r.call_id });
      // The installed agent sends no times of its own: its tool rows carry the time they crossed
      // the native protocol boundary, the same clock for the call and its result, so they pair
      // as the turn's own start and end do.
      assert(call?.time_source === result.time_source, `the call and its result have two time sources: call ${brief(call)}, result ${brief(result)}`);
      assert(Number.isInteger(result.duration_ms) && result.duration_ms >= 0, `the Read's duration is ${result.duration_ms}: call ${brief(call)}, result ${brief(result)}`);
      const end = calls.records.find((r) => r.event === 'turn/end' && r.turn_id === result.turn_id);
      assert(Number.isInteger(end?.duration_ms) && end.duration_ms >= 0, `the turn end is ${brief(end)} with duration ${end?.duration_ms}`);
      assert(call?.event === 'tool/call' && call.summary?.toolIdentitySource === 'claudeCode.toolName', `the call is ${JSON.stringify(call?.summary)}`);
    });

    await check('diagnostics-agent: findings carry no false alarm and coverage names the declared agent versions', async () => {
      const findings = JSON.parse(entries.get('findings.json'));
      const timeline = JSON.parse(entries.get('timeline.json'));
      const shown = (f) => {
        const e = f.evidence[0];
        const record = e.file === 'timeline.json' && e.pointer.startsWith('/records/') ? timeline.records[Number(e.pointer.slice(9))] : null;
        return JSON.stringify([f.kind, e, record]);
      };
      assert(findings.findings.length === 0, `findings: ${findings.findings.map(shown).join('; ')}`);
      const coverage = JSON.parse(entries.get('coverage.json'));
      assert(coverage.components.claude_agent_acp.declared_version === '0.101.0', JSON.stringify(coverage.components));
      assert(coverage.components.claude_agent_sdk.declared_version === '0.3.347', JSON.stringify(coverage.components));
      const tool = coverage.stages.find((s) => s.stage === 'tool_result');
      assert(tool?.status === 'observed', `the tool_result stage is ${JSON.stringify(tool)}`);
      await page.click('[data-testid="open-settings"]');
      await waitForTestId(page, 'diagnostics-export-button', (sel) => document.querySelector(sel) !== null, 'the export action');
      await page.locator('[data-testid="diagnostics-export-button"]').scrollIntoViewIfNeeded();
      await shot(page, 'about');
    });

    await check('diagnostics-agent: the page logged no errors and no policy violations', async () => {
      assert(problems.length === 0, problems.join('\n'));
      log(`# diagnostics-agent screenshots: ${shots.length} under ${h.artifacts}`);
    });
  } finally {
    await stopSuite(h, { mockApi, browser, corvane, sandbox });
  }
}
