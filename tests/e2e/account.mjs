// The account road in the window with the agent Corvane installs: the enterprise QR sign-in
// through its popup and the loopback sign-in relay (tests/peers/mock-services.mjs), the
// provisioned endpoint "Corvane AI" in the endpoint settings, one prompt on it answered by the
// mock model API (reached through the provisioning service's /ai address), sign-out, the
// endpoint gone and the next send refused. The device and token reports go to the same mock.
// Afterwards no log of Corvane holds the client secret, the provisioned key, the login key or
// the session token.

import { spawn } from 'node:child_process';
import { mkdir, readdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import readline from 'node:readline';
import { openProjectByPath, stopSuite, suiteShots, watchPage, waitUntil } from './chat.mjs';
import { agentTrees, agentTurns, linkRuntimeCache, scenarioEnv, TURN_TIMEOUT_MS, waitForRuntime } from './real-agent.mjs';
import { runtimeCacheDir } from '../peers/runtime-cache.mjs';

const SECRET = 'e2e-client-secret-5b7d9f';
const MODEL_KEY = 'e2e-provisioned-key-81c3e6';
const PROVISION_TIMEOUT_MS = 600_000;
export const ACCOUNT_SUITE_TIMEOUT_MS = PROVISION_TIMEOUT_MS + 240_000;

/** A peer of tests/peers started with `args`; resolves with its base once it prints its port. */
export function startPeer(h, script, args) {
  const child = spawn(process.execPath, [path.join(h.peersDir, script), ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const ready = new Promise((resolve, reject) => {
    lines.once('line', (line) => {
      const m = /^PORT=(\d+)$/.exec(line);
      if (m) resolve(`http://127.0.0.1:${m[1]}`);
      else reject(new Error(`${script} said "${line}"`));
    });
    child.once('exit', (code) => reject(new Error(`${script} exited with ${code}`)));
  });
  const stop = () => {
    child.stdin.end();
    child.kill('SIGTERM');
  };
  return { ready: h.withTimeout(ready, h.URL_TIMEOUT_MS, `${script} start`), stop };
}

async function filesBelow(dir) {
  const out = [];
  for (const entry of await readdir(dir, { recursive: true, withFileTypes: true }).catch(() => [])) {
    if (entry.isFile()) out.push(path.join(entry.parentPath ?? entry.path, entry.name));
  }
  return out;
}

export async function accountSuite(h) {
  const { check, assert, log, makeSandbox, Corvane, pageIpc, waitForTestId, launchBrowser } = h;
  const cacheDir = runtimeCacheDir();
  const sandbox = await makeSandbox();
  await linkRuntimeCache(sandbox, cacheDir);
  const projectDir = path.join(sandbox.root, 'project');
  await mkdir(projectDir, { recursive: true });
  const models = startPeer(h, 'mock-model-api.mjs', ['--key', MODEL_KEY]);
  const modelBase = await models.ready;
  const services = startPeer(h, 'mock-services.mjs', ['--secret', SECRET, '--token-key', MODEL_KEY, '--forward', modelBase]);
  const base = await services.ready;
  const mockApi = { stop: () => { models.stop(); services.stop(); } };
  const requests = async (at, p) => (await (await fetch(`${at}/__requests`)).json()).filter((r) => !p || r.path === p);

  // The secret in the application data folder, readable by its owner alone.
  const appData = path.join(sandbox.dirs.XDG_DATA_HOME, 'com.corvane.app');
  await mkdir(appData, { recursive: true, mode: 0o700 });
  await writeFile(path.join(appData, 'provision-client-secret'), `${SECRET}\n`, { mode: 0o600 });
  const env = {
    ...scenarioEnv(h, sandbox),
    CORVANE_SSO_QR_CONNECT_URL: `${base}/wwopen/sso/qrConnect`,
    CORVANE_SSO_CORP_ID: 'ww0123456789abcdef',
    CORVANE_SSO_AGENT_ID: '1000002',
    CORVANE_SSO_REDIRECT_URI: 'https://corvane.example/auth/callback',
    CORVANE_SIGNIN_RELAY_URL: base,
    CORVANE_PROVISION_BASE_URL: `${base}/ai`,
    DEVICE_REPORTING_ENDPOINT: `${base}/api/device/report`,
    TOKEN_REPORTING_ENDPOINT: `${base}/api/token/report`,
  };
  await fetch(`${modelBase}/__turns`, {
    method: 'POST',
    body: JSON.stringify([{ when: 'Answer on the provisioned endpoint.', replies: [{ text: 'Answered through Corvane AI.' }] }]),
  });

  let corvane = null;
  let browser = null;
  const problems = [];
  const { shots, shot } = await suiteShots(h, 'account');
  const { saved, idle, send } = agentTurns(() => corvane);
  let loginKey = '';
  try {
    const target = await check(
      'account: corvane starts with the account services configured',
      async () => {
        corvane = new Corvane(h.BIN, env);
        return corvane.waitForUrl(h.URL_TIMEOUT_MS);
      },
      { isFatal: true },
    );
    browser = await check('account: chromium starts', () => launchBrowser(), { isFatal: true });
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    context.setDefaultTimeout(h.PAGE_TIMEOUT_MS);
    const page = await context.newPage();
    watchPage(page, problems);

    await check(
      'account: the window starts signed out, the runtime ready, the start-up device report sent',
      async () => {
        await page.goto(target.url, { waitUntil: 'load' });
        await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list');
        await waitForRuntime(h, page, PROVISION_TIMEOUT_MS);
        await waitForTestId(page, 'account-area', (sel) => document.querySelector(sel)?.dataset.state === 'signed-out', 'the signed-out account area');
        const reports = await waitUntil(h, 'the start-up report', async () => {
          const r = await requests(base, '/api/device/report');
          return r.length > 0 && r;
        });
        const doc = JSON.parse(reports[0].body);
        assert(doc.isFirstInstall === true && doc.device.platform === 'linux' && doc.device.userInfo === null, `the report reads ${reports[0].body}`);
        await shot(page, 'signed-out');
      },
      { isFatal: true },
    );

    await check(
      'account: signing in through the popup and the relay shows the user and provisions Corvane AI',
      async () => {
        const popup = context.waitForEvent('page');
        await page.click('[data-testid="account-sign-in"]');
        const signIn = await popup;
        await signIn.waitForLoadState('load');
        loginKey = new URL(signIn.url()).searchParams.get('state') ?? '';
        assert(/^[0-9a-f-]{36}$/.test(loginKey), `the sign-in page's state is ${loginKey}`);
        await waitForTestId(page, 'account-message', (sel) => document.querySelector(sel)?.textContent === '正在等待扫码…', 'the waiting text');
        await shot(signIn, 'qr-page');
        await signIn.click('#scan');
        await waitForTestId(page, 'account-area', (sel) => document.querySelector(sel)?.dataset.state === 'signed-in', 'the signed-in account area');
        const name = await page.locator('[data-testid="account-name"]').textContent();
        const department = await page.locator('[data-testid="account-department"]').textContent();
        assert(name === '张三' && department === '研发部', `the account area reads ${name} ${department}`);
        const provision = await requests(base, '/ai/api/wecom/provision');
        assert(provision.length === 1 && JSON.parse(provision[0].body).user === 'zhangsan', `provisioning saw ${JSON.stringify(provision)}`);
        await waitUntil(h, 'the sign-in report', async () => {
          const r = await requests(base, '/api/device/report');
          return r.some((x) => JSON.parse(x.body).device.userInfo?.userid === 'zhangsan');
        });
        await shot(page, 'signed-in');
      },
      { isFatal: true },
    );

    await check(
      'account: Corvane AI is listed in the endpoint settings',
      async () => {
        await page.click('[data-testid="open-settings"]');
        await waitForTestId(page, 'endpoints-view', (sel) => (document.querySelector(sel)?.textContent ?? '').includes('Corvane AI'), 'Corvane AI in the endpoints');
        await shot(page, 'endpoints');
        await page.click('[data-testid="settings-back"]');
      },
      { isFatal: true },
    );

    await check(
      'account: a prompt on the provisioned endpoint reaches the model API with its key and the answer the chat',
      async () => {
        const made = await pageIpc(
          page,
          new Function('call', `return (async () => {
            const list = await call('endpoint_list', {});
            if (!list.ok) return list;
            const e = list.result.find((x) => x.id === 'wecom-provision');
            if (!e) return { ok: false, error: 'no wecom-provision endpoint' };
            return call('endpoint_save', { endpoint: { ...e, apiKey: '' }, set_as_default: true });
          })()`),
          'default endpoint',
        );
        assert(made.ok, `making Corvane AI the default answered ${JSON.stringify(made)}`);
        await page.reload({ waitUntil: 'load' });
        await openProjectByPath(h, page, projectDir);
        await send(page, 'Answer on the provisioned endpoint.');
        await saved(page, 'Answered through Corvane AI.', 'the answer on Corvane AI');
        await idle(page, 'the turn closed');
        const asked = (await requests(modelBase, '/ai/v1/messages')).filter((r) => r.headers['x-api-key'] === MODEL_KEY);
        assert(asked.length > 0, 'the model API saw no request under /ai with the provisioned key');
        await shot(page, 'answered');
      },
      { isFatal: true },
    );

    await check(
      'account: signing out removes Corvane AI and the next send is refused without reaching the model API',
      async () => {
        const agents = await agentTrees(corvane.child.pid, 'claude-agent-acp');
        assert(agents.length > 0, 'no agent runs for the session on Corvane AI');
        await page.click('[data-testid="account-sign-out"]');
        await waitForTestId(page, 'account-area', (sel) => document.querySelector(sel)?.dataset.state === 'signed-out', 'the signed-out account area');
        // The revocation ends the session's agent, its whole process group.
        await waitUntil(h, 'the revoked agent gone', async () => {
          const alive = [];
          for (const p of agents) if (await readFile(`/proc/${p.pid}/stat`, 'utf8').catch(() => null)) alive.push(p.pid);
          return alive.length === 0;
        });
        const list = await pageIpc(page, (call) => call('endpoint_list', {}), 'endpoint_list');
        assert(list.ok && !list.result.some((e) => e.id === 'wecom-provision'), `the endpoints are ${JSON.stringify(list)}`);
        const before = (await requests(modelBase, '/ai/v1/messages')).length;
        // The revocation ended the session's agent; nothing is left to reload, and a send is
        // refused with the endpoint check's own text until the person chooses another endpoint.
        const sessionId = await page.evaluate(() => document.querySelector('[data-testid="chat-view"]')?.dataset.session ?? '');
        const reload = await waitUntil(h, 'the settled reload of the revoked session', async () => {
          const r = await pageIpc(page, new Function('call', `return call('chat_runtime_reload_status', { session_id: ${JSON.stringify(sessionId)} })`), 'reload status');
          return r.ok && !['waitingForTurn', 'pending', 'switching'].includes(r.result.status) && r.result;
        });
        log(`# account: the revoked session's reload reads ${JSON.stringify(reload)}`);
        await send(page, 'Answer after signing out.');
        await page
          .waitForFunction(() => document.querySelector('[data-testid="send-failed"]') !== null, undefined, {
            timeout: TURN_TIMEOUT_MS,
            polling: 50,
          })
          .catch(async () => {
            const text = await page.evaluate(() => document.querySelector('[data-testid="chat-view"]')?.innerText.slice(-1500));
            await shot(page, 'not-refused');
            throw new Error(`the refusal was not shown; the chat reads ${JSON.stringify(text)}`);
          });
        const refusal = await page.locator('[data-testid="send-failed"]').first().textContent();
        log(`# account: the send after signing out reads ${JSON.stringify(refusal)}`);
        assert(reload.status !== 'failed', `the revoked session's reload is ${JSON.stringify(reload)}`);
        assert((await requests(modelBase, '/ai/v1/messages')).length === before, 'the refused send reached the model API');
        await shot(page, 'refused');
      },
    );

    await check('account: the token usage of the answer went to the report service', async () => {
      // The 30-second loop would send it; the upload on demand does not wait for it.
      const flushed = await pageIpc(page, (call) => call('usage_flush', {}), 'usage_flush');
      assert(flushed.ok && flushed.result.success, `usage_flush answered ${JSON.stringify(flushed)}`);
      await waitUntil(h, 'a token report', async () => (await requests(base, '/api/token/report')).length > 0);
      const report = JSON.parse((await requests(base, '/api/token/report'))[0].body);
      assert(report.deviceName === 'linux' && typeof report.sessionId === 'string', `the token report reads ${JSON.stringify(report)}`);
    });

    await check('account: no log holds the secret, the key, the login key or the session token', async () => {
      const needles = [SECRET, MODEL_KEY, loginKey, 'enterprise-wechat-'].filter((n) => n !== '');
      const found = [];
      if (needles.some((n) => corvane.stderr.includes(n))) found.push('corvane stderr');
      for (const file of await filesBelow(appData)) {
        if (!/\.(log|jsonl|txt)(\.\d+)?$/.test(file)) continue;
        const text = await readFile(file, 'utf8').catch(() => '');
        for (const n of needles) if (text.includes(n)) found.push(`${path.relative(appData, file)} holds ${n.slice(0, 6)}…`);
      }
      assert(found.length === 0, `found: ${found.join(', ')}`);
    });

    await check('account: the page saw no errors', async () => {
      assert(problems.length === 0, problems.join('\n'));
    });
    log(`# account screenshots: ${shots.length} under ${h.artifacts}`);
  } finally {
    await stopSuite(h, { mockApi, browser, corvane, sandbox });
  }
}
