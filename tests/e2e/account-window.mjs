// End-to-end check of the enterprise sign-in window in the desktop window itself (GTK and
// WebKitGTK under a virtual X server), what Chromium cannot show: the account area's
// "企业扫码登录" asks for the QR page under the sign-in window's name, the window opens it in a
// labelled window of its own, the native page-load hook styles every finished load of that
// window (read back by the mock page's own script, which reports what it computes), and the
// main window's loads are never styled. A scan on the mock relay then completes the sign-in,
// which the login device report (carrying the user) shows. The pointer is driven through XTEST (bench/x11_input.py)
// at the place the window's fixed 1200x800 layout puts the button.

import { mkdir, rm } from 'node:fs/promises';
import path from 'node:path';
import { startPeer } from './account.mjs';
import { desktopWindow } from './desktop-window.mjs';
import { waitFor } from './window-xvfb.mjs';

// The account area's sign-in button, left of "扩展中心" in the header (the window at the top left, 1200x800).
const SIGN_IN_BUTTON = [975, 49];

export async function accountWindowSuite(h) {
  const { check, assert, makeSandbox, UI_TIMEOUT_MS } = h;
  const win = desktopWindow(h, 'account-window');
  if (!win.available) {
    await check('account-window: a virtual X screen starts', () => assert(false, '/usr/bin/Xvfb is missing: run scripts/setup'));
    return;
  }
  const sandbox = await makeSandbox();
  const services = startPeer(h, 'mock-services.mjs', []);
  let base = '';
  let display = '';
  const { shoot, click } = win;
  const requests = async (p) => (await (await fetch(`${base}/__requests`)).json()).filter((r) => r.path === p);

  try {
    display = await check('account-window: a virtual X screen and the loopback services start', async () => {
      base = await services.ready;
      return win.display;
    }, { isFatal: true });
    if (!display) return;
    await mkdir(path.join(sandbox.root, 'project'), { recursive: true });
    const env = win.env(sandbox.dirs, {
      CORVANE_SSO_QR_CONNECT_URL: `${base}/wwopen/sso/qrConnect`,
      CORVANE_SSO_CORP_ID: 'ww0123456789abcdef',
      CORVANE_SSO_AGENT_ID: '1000002',
      CORVANE_SSO_REDIRECT_URI: 'https://corvane.example/auth/callback',
      CORVANE_SIGNIN_RELAY_URL: base,
      DEVICE_REPORTING_ENDPOINT: `${base}/api/device/report`,
    });

    await check('account-window: the desktop window opens its page as the main window', async () => {
      await win.start(env);
      // The start-up report: the device endpoint is reached, and later reports can be told apart.
      await waitFor('the start-up device report', UI_TIMEOUT_MS, async () => (await requests('/api/device/report')).length === 1);
    }, { isFatal: true });

    const probe = await check('account-window: "企业扫码登录" opens the QR page in the sign-in window, styled by the native hook', async () => {
      // The page draws after its connection opens: the header's button is there once it has.
      await new Promise((r) => setTimeout(r, 1500));
      await shoot('main');
      const until = Date.now() + UI_TIMEOUT_MS;
      while ((await requests('/wwopen/sso/qrConnect')).length === 0) {
        if (Date.now() > until) {
          await shoot('no-sign-in-window');
          throw new Error(`the QR page was not asked for within ${UI_TIMEOUT_MS} ms\n${win.stdout().split('\n').filter((l) => /window|Window|auth|sign/i.test(l)).slice(-15).join('\n')}`);
        }
        await click(SIGN_IN_BUTTON);
        await new Promise((r) => setTimeout(r, 1000));
      }
      const [pageRequest] = await requests('/wwopen/sso/qrConnect');
      const ua = pageRequest.headers['user-agent'] ?? '';
      assert(/AppleWebKit/.test(ua) && !/Chrome/.test(ua), `the page was not loaded by WebKitGTK: ${ua}`);
      const key = new URLSearchParams(pageRequest.query).get('state');
      assert(/^[0-9a-f-]{36}$/.test(key ?? ''), `the page's state is ${key}`);
      const [report] = await waitFor('the page\'s read-back of its style', UI_TIMEOUT_MS, async () => {
        const r = await requests('/__probe');
        return r.length > 0 && r;
      });
      const seen = JSON.parse(report.body);
      assert(seen.state === key && seen.header === 'none' && seen.typePaddingTop === '50px' && seen.styles === 2,
        `the sign-in page read back ${report.body}`);
      await shoot('sign-in');
      return { key };
    }, { isFatal: true });
    if (!probe) return;

    await check('account-window: the hook styled only the sign-in window, never the main window', async () => {
      const stdout = win.stdout();
      const loads = [...stdout.matchAll(/Page load finished in window "([^"]*)" styled=(true|false)/g)].map((m) => [m[1], m[2]]);
      assert(loads.some(([w, s]) => w === 'main' && s === 'false'), `no finished load of the main window logged: ${JSON.stringify(loads)}`);
      assert(loads.some(([w, s]) => w === 'enterprise-auth' && s === 'true'), `no styled load of the sign-in window: ${JSON.stringify(loads)}`);
      assert(!loads.some(([w, s]) => w !== 'enterprise-auth' && s === 'true'), `another window was styled: ${JSON.stringify(loads)}`);
      assert(!/(Window connection|window connection) \d+ opened for window "enterprise-auth"/.test(stdout), 'the sign-in window reached the window server');
    });

    await check('account-window: a scan on the relay completes the sign-in from the window (the login report carries the user)', async () => {
      await fetch(`${base}/__complete`, { method: 'POST', body: JSON.stringify({ key: probe.key }) });
      const reports = await waitFor('the login device report', UI_TIMEOUT_MS, async () => {
        const r = await requests('/api/device/report');
        return r.length >= 2 && r;
      });
      const doc = JSON.parse(reports[1].body);
      assert(doc.device?.userInfo?.userid === 'zhangsan', `the second report reads ${reports[1].body}`);
      assert((await requests(`/login/${probe.key}`)).length > 0, 'the relay was never asked for the key');
    });

    await check('account-window: SIGTERM closes both windows and corvane exits cleanly', async () => {
      const { code, signal } = await win.stop();
      assert(code === 0, `exit code ${code}, signal ${signal}`);
    });
  } finally {
    await win.close();
    services.stop();
    await rm(sandbox.root, { recursive: true, force: true }).catch(() => undefined);
  }
}
