// A bare /ipc client for the suites: a WebSocket over node:http, for load that must not come
// from a browser tab (a tab would share the page's browser and cost far more than the native
// side's own sender does).
import { randomBytes } from 'node:crypto';
import http from 'node:http';

/** Opens `ws://host/ipc?w=KEY` with the launch token as the cookie; resolves to a client. */
export function openIpcSocket({ origin, windowKey, token }) {
  const url = new URL(origin);
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: url.hostname,
      port: url.port,
      path: `/ipc?w=${encodeURIComponent(windowKey)}`,
      headers: {
        Connection: 'Upgrade',
        Upgrade: 'websocket',
        'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': randomBytes(16).toString('base64'),
        Cookie: `corvane_token=${token}`,
      },
    });
    req.on('upgrade', (_res, socket, head) => resolve(new IpcSocket(socket, head)));
    req.on('response', (res) => reject(new Error(`the /ipc upgrade answered ${res.statusCode}`)));
    req.on('error', reject);
    req.end();
  });
}

class IpcSocket {
  constructor(socket, head) {
    this.socket = socket;
    this.buffer = head && head.length > 0 ? Buffer.from(head) : Buffer.alloc(0);
    this.nextId = 1;
    this.waiting = new Map();
    this.closed = false;
    socket.setNoDelay(true);
    socket.on('data', (chunk) => {
      this.buffer = this.buffer.length === 0 ? chunk : Buffer.concat([this.buffer, chunk]);
      this.readFrames();
    });
    const fail = () => {
      this.closed = true;
      for (const w of this.waiting.values()) w.reject(new Error('the /ipc socket closed'));
      this.waiting.clear();
    };
    socket.on('close', fail);
    socket.on('error', fail);
    if (this.buffer.length > 0) this.readFrames();
  }

  /** Calls `cmd`; resolves to its answer frame ({id, ok, result | error}). */
  call(cmd, args = {}) {
    if (this.closed) return Promise.reject(new Error('the /ipc socket closed'));
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      this.send(JSON.stringify({ id, cmd, args }));
    });
  }

  close() {
    this.closed = true;
    this.socket.destroy();
  }

  // A client's frames are masked, as the protocol requires.
  send(text) {
    const data = Buffer.from(text, 'utf8');
    const mask = randomBytes(4);
    const len = data.length;
    const head = len < 126 ? Buffer.alloc(6) : len < 65536 ? Buffer.alloc(8) : Buffer.alloc(14);
    head[0] = 0x81;
    let at = 2;
    if (len < 126) head[1] = 0x80 | len;
    else if (len < 65536) {
      head[1] = 0x80 | 126;
      head.writeUInt16BE(len, 2);
      at = 4;
    } else {
      head[1] = 0x80 | 127;
      head.writeBigUInt64BE(BigInt(len), 2);
      at = 10;
    }
    mask.copy(head, at);
    for (let i = 0; i < len; i++) data[i] ^= mask[i & 3];
    this.socket.write(Buffer.concat([head, data]));
  }

  // Only answers matter here: events (pushed to every connection of the window) are skipped
  // without being parsed.
  readFrames() {
    for (;;) {
      const b = this.buffer;
      if (b.length < 2) return;
      let len = b[1] & 0x7f;
      let at = 2;
      if (len === 126) {
        if (b.length < 4) return;
        len = b.readUInt16BE(2);
        at = 4;
      } else if (len === 127) {
        if (b.length < 10) return;
        len = Number(b.readBigUInt64BE(2));
        at = 10;
      }
      if (b.length < at + len) return;
      const opcode = b[0] & 0x0f;
      const payload = b.subarray(at, at + len);
      this.buffer = b.subarray(at + len);
      if (opcode === 8) {
        this.close();
        return;
      }
      if (opcode !== 1 || payload[0] !== 0x7b /* { */) continue;
      const text = payload.toString('utf8');
      if (!text.startsWith('{"error"') && !text.startsWith('{"id"')) continue;
      const frame = JSON.parse(text);
      const w = this.waiting.get(frame.id);
      if (!w) continue;
      this.waiting.delete(frame.id);
      w.resolve(frame);
    }
  }
}
