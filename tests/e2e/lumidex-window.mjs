// End-to-end check of the Lumidex view in the desktop window itself (GTK and WebKitGTK under a
// virtual X server), where what Chromium cannot show happens: the web view lets a frame load the
// platform's origin (and nothing else: the main frame stays ours), and a link with a target in the
// framed platform page reaches the window's new-window handler, whose open-page event opens the
// trace page in a tab of its own after a fresh sign-on; and a file dragged from a desktop window
// (tests/e2e/drag-source.py, a GTK drag source as a file manager is one) onto the platform's chat
// page reaches its chat input, once; a file the page hands to the window is written where the
// save dialog granted, and a download the web view makes for the page asks that dialog too (a
// cancel saves nothing). The pointer is driven through XTEST (bench/x11_input.py) at
// the places the window's fixed 1200x800 layout puts the controls; each click is repeated until
// the platform saw what it leads to.

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, readFile, rm, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { provisionAgent, readRecords } from './chat.mjs';
import { desktopWindow } from './desktop-window.mjs';
import { environmentsFile, signIn, startMockLumidex } from './lumidex.mjs';
import { waitFor } from './window-xvfb.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const DRAG_SOURCE = path.join(here, 'drag-source.py');
// Screen points of the window's controls (the window opens at the top left, 1200x800).
const SIDEBAR_ENTRY = [43, 174];
const NEW_TAB = [409, 95];
const FRAME = [900, 500];
// The framed chat page's input (the lower half of the frame), and the drag source beside the window.
const CHAT_INPUT = [900, 700];
const SOURCE_AT = [1220, 20];
const SOURCE_GRIP = [1290, 90];
// The chat page's two downloads, bands across the frame above its input: a blob the page makes
// (handed to the window by the bridge script) and an attachment the web view downloads.
const BLOB_DOWNLOAD = [900, 270];
const ATTACHMENT = [900, 420];

export async function lumidexWindowSuite(h) {
  const { check, assert, makeSandbox, UI_TIMEOUT_MS } = h;
  const win = desktopWindow(h, 'lumidex-window');
  if (!win.available) {
    await check('lumidex-window: a virtual X screen starts', () => assert(false, '/usr/bin/Xvfb is missing: run scripts/setup'));
    return;
  }
  const sandbox = await makeSandbox();
  const configFile = path.join(sandbox.root, 'mock-lumidex.json');
  const recordFile = path.join(sandbox.root, 'mock-lumidex.jsonl');
  const lumidexFile = path.join(sandbox.root, 'lumidex.environments.json');
  await writeFile(configFile, '{}');
  await provisionAgent(h, sandbox, {});
  const mock = startMockLumidex(h, configFile, recordFile);
  const pageRequests = async () =>
    (await readFile(recordFile, 'utf8').catch(() => ''))
      .split('\n')
      .filter(Boolean)
      .map((l) => JSON.parse(l))
      .filter((r) => r.listener === 'page');
  const { clickUntil } = win;
  let display = '';

  try {
    display = await check('lumidex-window: a virtual X screen and the loopback platform start', async () => {
      await mock.ready;
      return win.display;
    }, { isFatal: true });
    if (!display) return;
    const origins = await mock.ready;
    await writeFile(lumidexFile, environmentsFile(origins));
    // The user's downloads folder, as a desktop session names it.
    await mkdir(path.join(sandbox.dirs.HOME, 'Downloads'), { recursive: true });
    await writeFile(path.join(sandbox.dirs.XDG_CONFIG_HOME, 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
    const env = win.env(sandbox.dirs, { CORVANE_LUMIDEX_CONFIG_FILE: lumidexFile });

    await check('lumidex-window: the window starts once to make its database, and a user is signed in', async () => {
      await win.start(env);
      await win.stop();
      signIn(h, sandbox, { id: 'u-1', name: '张三', avatar: null, userid: 'zhangsan', department: null });
    }, { isFatal: true });

    await check('lumidex-window: a platform tab in the desktop window loads the platform page in its frame', async () => {
      await win.start(env);
      await clickUntil(SIDEBAR_ENTRY, 'the Lumidex view (its project list asked for)', async () => {
        const all = await readRecords(recordFile);
        return all.some((r) => r.path === '/api/projects');
      });
      await clickUntil(NEW_TAB, 'the framed sign-on landing', async () => (await pageRequests()).some((r) => r.path.startsWith('/sso/?ssoToken=')));
    }, { isFatal: true });

    await check('lumidex-window: a link with a target in the framed page opens the trace page in a tab of its own after a fresh sign-on', async () => {
      const before = (await pageRequests()).filter((r) => r.path.startsWith('/sso/')).length;
      await clickUntil(FRAME, 'the trace page', async () => (await pageRequests()).some((r) => r.path === '/trace?run=r-1'));
      const all = await pageRequests();
      const trace = all.findIndex((r) => r.path === '/trace?run=r-1');
      const landings = all.slice(0, trace).filter((r) => r.path.startsWith('/sso/')).length;
      assert(landings === before + 1, `${landings - before} sign-on landings before the trace page`);
      assert(all.filter((r) => r.path.startsWith('/trace')).length === 1, 'the trace page opened more than once (a second window?)');
    });

    await check('lumidex-window: a file dragged from the desktop onto the framed chat page reaches its input once', async () => {
      const cfg = JSON.parse(await readFile(configFile, 'utf8'));
      await writeFile(configFile, JSON.stringify({ ...cfg, landing: 'chat' }));
      const before = (await pageRequests()).length;
      await clickUntil(NEW_TAB, 'a framed chat page', async () => (await pageRequests()).slice(before).some((r) => r.path.startsWith('/sso/?ssoToken=')));
      const file = path.join(sandbox.root, '需求说明.txt');
      await writeFile(file, '登录页需要支持扫码\n');
      const xenv = { ...process.env, DISPLAY: display };
      const source = spawn('/usr/bin/python3', [DRAG_SOURCE, String(SOURCE_AT[0]), String(SOURCE_AT[1]), file], { env: xenv, stdio: ['ignore', 'pipe', 'inherit'] });
      let said = '';
      source.stdout.setEncoding('utf8');
      source.stdout.on('data', (c) => (said += c));
      try {
        await waitFor('the drag source window', UI_TIMEOUT_MS, async () => said.includes('READY'));
        const drops = async () => (await pageRequests()).filter((r) => r.method === 'DROP');
        const withFiles = async () => (await drops()).filter((r) => Array.isArray(r.body) && r.body.length > 0);
        // The page may still be loading when the first drag comes: dragged again until it lands.
        const until = Date.now() + UI_TIMEOUT_MS;
        while ((await withFiles()).length === 0 && Date.now() < until) {
          await win.drag(SOURCE_GRIP, CHAT_INPUT);
          const waitUntil = Date.now() + 4000;
          while ((await withFiles()).length === 0 && Date.now() < waitUntil) await new Promise((r) => setTimeout(r, 50));
        }
        const got = await withFiles();
        assert(got.length === 1, `${got.length} drops with files: ${JSON.stringify(await drops())}`);
        const [one] = got[0].body;
        assert(got[0].body.length === 1 && one.name === '需求说明.txt' && one.text === '登录页需要支持扫码\n' && one.type === 'text/plain', JSON.stringify(got[0].body));
        // WebKit's own drop reaches the page as well, without files; the files come once.
        await new Promise((r) => setTimeout(r, 1000));
        assert((await withFiles()).length === 1, 'the files reached the page twice');
        h.log(`# lumidex-window: drops the chat page received: ${(await drops()).map((d) => `${d.body.length} file(s)`).join(', ')}`);
        await win.shoot('dropped');
      } finally {
        source.kill();
      }
    });

    await check('lumidex-window: a download the framed page starts asks the save dialog: a cancel saves nothing, a confirmed name is written', async () => {
      const { keys } = win;
      const downloads = path.join(sandbox.dirs.HOME, 'Downloads');
      const target = path.join(downloads, 'report.csv');
      const asked = async () => (await pageRequests()).filter((r) => r.path === '/_attachment').length;
      const finished = () => (win.stdout().match(/WebView download finished[^\n]*/g) ?? []);
      const dialog = () => waitFor('the save dialog', UI_TIMEOUT_MS, () => win.hasWindow('保存下载文件'));
      try {
        // Cancelled: the download ends unsaved.
        let n = await asked();
        await clickUntil(ATTACHMENT, 'the attachment request', async () => (await asked()) > n);
        await dialog();
        await keys('Escape');
        await waitFor('the cancelled download', UI_TIMEOUT_MS, async () => finished().length > 0);
        assert(/success=false/.test(finished()[0]), finished()[0]);
        assert(!existsSync(target), 'a cancelled download was saved');
        // Confirmed: the dialog opens in the downloads folder with the page's name.
        n = await asked();
        await clickUntil(ATTACHMENT, 'the attachment request again', async () => (await asked()) > n);
        await dialog();
        await win.shoot('save-dialog');
        await keys('Return');
        await waitFor('the saved download', UI_TIMEOUT_MS, async () => existsSync(target) && (await readFile(target, 'utf8')) === 'a,b\n1,2\n');
        await waitFor('the download finished', UI_TIMEOUT_MS, async () => finished().length > 1);
        assert(finished()[1].includes(`path=${target}`) && /success=true/.test(finished()[1]), finished()[1]);
      } catch (e) {
        await win.shoot('download-failed');
        throw new Error(`${e.message}\n${win.stdout().split('\n').filter((l) => /[Dd]ownload/.test(l)).slice(-6).join('\n')}`);
      }
    });

    await check('lumidex-window: a file the framed page hands to the window is written where the save dialog granted', async () => {
      const target = path.join(sandbox.dirs.HOME, 'Downloads', '周报.txt');
      try {
        await clickUntil(BLOB_DOWNLOAD, 'the save dialog', () => win.hasWindow('保存下载文件'));
        await win.keys('Return');
        await waitFor('the saved file', UI_TIMEOUT_MS, async () => existsSync(target) && (await readFile(target, 'utf8')) === '周报：一切正常\n');
        const mode = (await stat(target)).mode & 0o777;
        assert(mode === 0o600, `the file's mode is ${mode.toString(8)}`);
        await win.shoot('saved');
      } catch (e) {
        await win.shoot('save-failed');
        throw e;
      }
    });

    await check('lumidex-window: SIGTERM closes the window and corvane exits cleanly', async () => {
      const { code, signal } = await win.stop();
      assert(code === 0, `exit code ${code}, signal ${signal}`);
    });
  } finally {
    await win.close();
    mock.stop();
    await rm(sandbox.root, { recursive: true, force: true }).catch(() => undefined);
  }
}
