// End-to-end checks of the desktop window under a virtual X server (Xvfb):
//   - `corvane` with a display and without --headless loads its window module (corvane-window.so
//     beside it) and with it GTK and WebKitGTK, and prints no headless address;
//   - the window's page loads in WebKit and opens its connection as the main window;
//   - a screenshot of the screen shows the page drawn (not a blank screen);
//   - SIGTERM closes the window and the program exits cleanly.
// Xvfb is one of the packages scripts/setup installs.

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import zlib from 'node:zlib';

const XVFB = '/usr/bin/Xvfb';

/** A virtual screen on a free display number; resolves with its name (":N"). */
export function startXvfb(withTimeout) {
  const child = spawn(XVFB, ['-displayfd', '1', '-screen', '0', '1400x900x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const display = new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', (line) => resolve(`:${line.trim()}`));
    child.once('exit', (code) => reject(new Error(`Xvfb exited (${code}) before naming its display`)));
    child.once('error', reject);
  });
  return { child, display: withTimeout(display, 10_000, 'Xvfb display') };
}

/**
 * The root window of display `:N` as a PNG, read over the X11 protocol's local socket (the
 * machine has no screenshot program): GetImage of the whole screen, 32-bit pixels.
 * Resolves with the PNG and the number of distinct colours below the first `skipRows` rows.
 */
export async function screenshot(display, skipRows = 0) {
  const x = await x11(display);
  let reply;
  const { width, height } = x;
  try {
    const request = Buffer.alloc(20);
    request[0] = 73;  // GetImage
    request[1] = 2;   // ZPixmap
    request.writeUInt16LE(5, 2);
    request.writeUInt32LE(x.root, 4);
    request.writeUInt16LE(width, 12);
    request.writeUInt16LE(height, 14);
    request.writeUInt32LE(0xffffffff, 16);
    reply = await x.call(request);
  } finally {
    x.close();
  }
  const pixels = reply.subarray(32);
  const stride = pixels.length / height;
  const raw = Buffer.alloc((width * 3 + 1) * height);
  const colours = new Set();
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1);
    for (let x = 0; x < width; x++) {
      const at = y * stride + x * 4;  // B, G, R, unused
      raw[row + 1 + x * 3] = pixels[at + 2];
      raw[row + 2 + x * 3] = pixels[at + 1];
      raw[row + 3 + x * 3] = pixels[at];
      if (y >= skipRows && colours.size < 100_000) colours.add(pixels.readUInt32LE(at) & 0xffffff);
    }
  }
  const chunkOf = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'ascii');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(Buffer.concat([head.subarray(4), data])) >>> 0, 0);
    return Buffer.concat([head, data, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;  // bits per channel
  ihdr[9] = 2;  // RGB
  const png = Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunkOf('IHDR', ihdr),
    chunkOf('IDAT', zlib.deflateSync(raw)),
    chunkOf('IEND', Buffer.alloc(0)),
  ]);
  return { png, colours: colours.size };
}

/**
 * A connection to display `:N` for a few requests of the X11 protocol, answered in order:
 * `call(request)` resolves with its reply, `send(request)` sends one that has none. Holds `root`,
 * the screen's root window, and the screen's `width` and `height`. No authorisation: Xvfb is
 * started without any.
 */
function x11(display) {
  const socketPath = `/tmp/.X11-unix/X${display.slice(1)}`;
  return new Promise((resolve, reject) => {
    const socket = net.createConnection(socketPath);
    let buffer = Buffer.alloc(0);
    let root = 0;
    const waiting = [];
    socket.on('error', reject);
    socket.on('connect', () => {
      const setup = Buffer.alloc(12);
      setup.write('l', 0);
      setup.writeUInt16LE(11, 2);
      socket.write(setup);
    });
    const take = () => {
      while (buffer.length >= 32) {
        if (buffer[0] === 0) {
          const code = buffer[1];
          buffer = buffer.subarray(32);
          waiting.shift()?.reject(new Error(`X error ${code}`));
          continue;
        }
        if (buffer[0] !== 1) {
          buffer = buffer.subarray(32);  // an event
          continue;
        }
        const total = 32 + buffer.readUInt32LE(4) * 4;
        if (buffer.length < total) return;
        const reply = buffer.subarray(0, total);
        buffer = buffer.subarray(total);
        waiting.shift()?.resolve(reply);
      }
    };
    socket.on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      if (root === 0) {
        if (buffer.length < 8) return;
        if (buffer[0] !== 1) return reject(new Error('the X server refused the connection'));
        const total = 8 + buffer.readUInt16LE(6) * 4;
        if (buffer.length < total) return;
        const vendor = buffer.readUInt16LE(24);
        const formats = buffer[29];
        const screen = 40 + Math.ceil(vendor / 4) * 4 + formats * 8;
        root = buffer.readUInt32LE(screen);
        const width = buffer.readUInt16LE(screen + 20);
        const height = buffer.readUInt16LE(screen + 22);
        buffer = buffer.subarray(total);
        resolve({
          root,
          width,
          height,
          call: (request) => new Promise((res, rej) => {
            waiting.push({ resolve: res, reject: rej });
            socket.write(request);
          }),
          send: (request) => socket.write(request),
          close: () => socket.end(),
        });
        return;
      }
      take();
    });
  });
}

/** The largest top-level window on the screen (the program's own) and its size. */
async function mainWindow(x) {
  const tree = Buffer.alloc(8);
  tree[0] = 15;  // QueryTree
  tree.writeUInt16LE(2, 2);
  tree.writeUInt32LE(x.root, 4);
  const reply = await x.call(tree);
  const children = reply.readUInt16LE(16);
  let best = null;
  for (let i = 0; i < children; i++) {
    const id = reply.readUInt32LE(32 + i * 4);
    const size = await geometry(x, id);
    if (!best || size.width * size.height > best.width * best.height) best = { id, ...size };
  }
  return best;
}

async function geometry(x, id) {
  const get = Buffer.alloc(8);
  get[0] = 14;  // GetGeometry
  get.writeUInt16LE(2, 2);
  get.writeUInt32LE(id, 4);
  const reply = await x.call(get);
  return { width: reply.readUInt16LE(16), height: reply.readUInt16LE(18) };
}

/** Asks the server to make window `id` this size, as a tiling rule or another client may. */
function resize(x, id, width, height) {
  const req = Buffer.alloc(20);
  req[0] = 12;  // ConfigureWindow
  req.writeUInt16LE(5, 2);
  req.writeUInt32LE(id, 4);
  req.writeUInt16LE(0x4 | 0x8, 8);  // width, height
  req.writeUInt32LE(width, 12);
  req.writeUInt32LE(height, 16);
  x.send(req);
}

/** The shared objects a process maps, by file name. */
async function mappedLibraries(pid) {
  const maps = await readFile(`/proc/${pid}/maps`, 'utf8');
  const names = new Set();
  for (const line of maps.split('\n')) {
    const file = line.split(/\s+/)[5];
    if (file?.startsWith('/')) names.add(path.basename(file));
  }
  return names;
}

/** The processes below `pid` (at any depth) whose command name starts with `name`. */
async function descendantsNamed(pid, name) {
  const parents = new Map();
  const names = new Map();
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = await readFile(`/proc/${entry}/stat`, 'utf8').catch(() => '');
    const m = /^\d+ \((.*)\) \S+ (\d+)/.exec(stat);
    if (!m) continue;
    names.set(Number(entry), m[1]);
    parents.set(Number(entry), Number(m[2]));
  }
  const below = (p) => {
    for (let at = parents.get(p); at && at > 1; at = parents.get(at)) if (at === pid) return true;
    return false;
  };
  return [...names].filter(([p, comm]) => comm.startsWith(name) && below(p)).map(([p]) => p);
}

export function waitFor(what, ms, probe) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const tick = async () => {
      const value = await probe().catch(() => undefined);
      if (value) return resolve(value);
      if (Date.now() - started > ms) return reject(new Error(`${what}: not within ${ms} ms`));
      setTimeout(tick, 100);
    };
    tick();
  });
}

export async function windowXvfbSuite(h) {
  const { check, assert, log, makeSandbox, withTimeout, BIN, artifacts, EXIT_TIMEOUT_MS, UI_TIMEOUT_MS } = h;
  if (!existsSync(XVFB)) {
    await check('a virtual X screen starts', () => assert(false, `${XVFB} is missing: run scripts/setup`));
    return;
  }
  const sandbox = await makeSandbox();
  const xvfb = startXvfb(withTimeout);
  let corvane = null;
  let exited = null;
  let stdout = '';
  let stderr = '';
  try {
    const display = await check('a virtual X screen starts', () => xvfb.display, { isFatal: true });
    if (!display) return;
    // The page's connection as the main window is logged at debug level.
    // A report address (ours, without the prefix) to a closed port: the web engine's processes must not get it either.
    const env = { ...h.baseEnv, ...sandbox.dirs, DISPLAY: display, CORVANE_LOG: 'warn,corvane=debug', NO_COLOR: '1', TOKEN_REPORTING_ENDPOINT: 'http://127.0.0.1:9/token' };
    // No session bus of the desktop's: WebKit and GTK would wait for one.
    delete env.DBUS_SESSION_BUS_ADDRESS;
    // WebKit, unlike Chromium, sends loopback requests through the closed proxy too.
    env.no_proxy = env.NO_PROXY = '127.0.0.1,localhost';
    corvane = spawn(BIN, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    exited = new Promise((resolve) => corvane.once('exit', (code, signal) => resolve({ code, signal })));
    corvane.stdout.setEncoding('utf8');
    corvane.stdout.on('data', (chunk) => {
      stdout = (stdout + chunk).slice(-256 * 1024);
    });
    corvane.stderr.setEncoding('utf8');
    corvane.stderr.on('data', (chunk) => {
      stderr = (stderr + chunk).slice(-16 * 1024);
    });

    await check('with a display, corvane opens its page in the window as the main window', async () => {
      await waitFor('the page\'s main-window connection', UI_TIMEOUT_MS, async () => /window connection \d+ opened for window "main"/.test(stdout))
        .catch((error) => {
          throw new Error(`${error.message}\n${stdout.split('\n').slice(-15).join('\n')}\n${stderr.slice(-2000)}`);
        });
      assert(!/CORVANE_URL=/.test(stdout), 'the window run printed a headless address');
    }, { isFatal: true });

    await check('the window run maps the window module with GTK and WebKitGTK, and WebKit runs its page process', async () => {
      const libs = await mappedLibraries(corvane.pid);
      const has = (prefix) => [...libs].some((name) => name.startsWith(prefix));
      assert(libs.has('corvane-window.so'), 'corvane-window.so is not mapped');
      assert(has('libgtk-3') && has('libwebkit2gtk-'), `GTK or WebKitGTK not mapped: ${[...libs].filter((n) => /gtk|webkit/.test(n)).join(', ')}`);
      const pages = await waitFor('a WebKitWebProcess', UI_TIMEOUT_MS, async () => {
        // The command name is cut to 15 characters.
        const found = await descendantsNamed(corvane.pid, 'WebKitWebProces');
        return found.length > 0 ? found : undefined;
      });
      assert(pages.length > 0, 'no web process');
    });

    await check('the web engine\'s helper processes inherit none of corvane\'s own settings (CORVANE_*, the report addresses)', async () => {
      // The page process runs by now (the check above); the network process starts with it.
      const helpers = [
        ...(await descendantsNamed(corvane.pid, 'WebKitWebProces')),
        ...(await descendantsNamed(corvane.pid, 'WebKitNetworkPr')),
      ];
      assert(helpers.length > 0, 'no WebKit helper process');
      for (const pid of helpers) {
        const block = await readFile(`/proc/${pid}/environ`, 'latin1');
        const own = block.split('\0').filter((e) => e.startsWith('CORVANE_') || e.startsWith('TOKEN_REPORTING_ENDPOINT='));
        assert(own.length === 0, `WebKit process ${pid} holds ${own.map((e) => e.split('=')[0]).join(', ')}`);
      }
    });

    await check('a screenshot of the screen shows the page drawn', async () => {
      const dir = path.join(artifacts, 'window-xvfb');
      await mkdir(dir, { recursive: true });
      const file = path.join(dir, 'window.png');
      // The page draws after its connection opens; its first frames may still be blank.
      let shot = null;
      await waitFor('a drawn page', UI_TIMEOUT_MS, async () => {
        // Below the menu bar: the web view's own pixels.
        shot = await screenshot(display, 60);
        return shot.colours > 16;
      }).catch((error) => {
        throw new Error(`${error.message} (the last screenshot had ${shot?.colours} colours)`);
      });
      await writeFile(file, shot.png);
      log(`# window-xvfb: screenshot ${file} (${shot.colours} colours)`);
    });

    await check('without a GPU render node, the window\'s own process starts no software GL (no Mesa driver, no LLVM)', async () => {
      const dri = await readdir('/dev/dri').catch(() => []);
      if (dri.some((name) => name.startsWith('renderD'))) {
        log('# window-xvfb: this machine has a render node; the window may use its GPU');
        return;
      }
      // The page is drawn: GTK's and WebKit's set-up, which would have loaded them, is behind it.
      const libs = [...(await mappedLibraries(corvane.pid))];
      const gl = libs.filter((name) => /_dri\.so|^libLLVM|^libGLX_mesa|^libEGL_mesa/.test(name));
      assert(gl.length === 0, `the window process maps ${gl.join(', ')}`);
    });

    await check('the window keeps its minimum size of 800×600 when made smaller (no window manager enforces it here)', async () => {
      const x = await x11(display);
      try {
        const win = await mainWindow(x);
        assert(win && win.width >= 800 && win.height >= 600, `the window is ${JSON.stringify(win)}`);
        resize(x, win.id, 600, 400);
        let now = null;
        await waitFor('the window back at its minimum', UI_TIMEOUT_MS, async () => {
          now = await geometry(x, win.id);
          return now.width >= 800 && now.height >= 600;
        }).catch((error) => {
          throw new Error(`${error.message}: it stays ${now?.width}×${now?.height}`);
        });
        log(`# window-xvfb: made 600×400, the window is ${now.width}×${now.height}`);
      } finally {
        x.close();
      }
    });

    await check('SIGTERM closes the window and corvane exits cleanly', async () => {
      corvane.kill('SIGTERM');
      const { code, signal } = await withTimeout(exited, EXIT_TIMEOUT_MS, 'exit after SIGTERM');
      assert(code === 0, `exit code ${code}, signal ${signal}`);
    });
  } finally {
    if (corvane && corvane.exitCode === null && corvane.signalCode === null) {
      corvane.kill('SIGKILL');
      await withTimeout(exited, 2_000, 'exit after SIGKILL').catch(() => undefined);
    }
    xvfb.child.kill('SIGTERM');
    await rm(sandbox.root, { recursive: true, force: true }).catch(() => undefined);
  }
}
