// A loopback stand-in for the remote-access relay, written from what the desktop sends and reads.
//
//   node mock-gateway.mjs [--config FILE] [--record FILE]
//
// One listener on 127.0.0.1; the first line printed is "PORT=P"; the peer ends when its
// standard input closes.
//
//   GET /ws/v1/connect?device_id=..&device_type=c   the WebSocket upgrade. The relay key is the
//        bearer of "Authorization": the first key seen is registered, any other gets 401.
//        config.connect: one action per attempt, in order (the last repeats; default "accept"):
//          "accept"                       upgrade
//          {"status": N, "retryAfter": S} refuse with status N (and a retry-after header)
//          "stall"                        never answer the upgrade
//        config.afterAccept: what an accepted connection does (default "serve"):
//          "serve"                        answer pings and close frames
//          {"close": CODE, "reason": R, "afterMs": M}   send a close frame after M ms
//          {"drop": true, "afterMs": M}   destroy the socket after M ms
//          "silence"                      read frames but answer nothing (no pong, no close)
//        config.sendOnConnect: text frames sent right after the upgrade.
//        config.requests: request frames the scripted remote device sends right after the
//          upgrade, each {type, id, payload, secret?, ts?, nonce?}: with a secret (base64url,
//          as the pairing URL's fragment carries it) the frame is signed with it; without one
//          it goes unsigned.
//   POST /api/v1/devices/pair-token     config.pairToken {status, body | bodyText}; default 200
//        {"code":"OK","data":{"token":"tok-N","expires_in":300}}. 401 with another relay key.
//   DELETE /api/v1/bindings/ID           200 (ID recorded as it arrived).
//   POST /__send                         the scripted remote device sends the request frames of
//        the body (a JSON array, each as in config.requests) on every open connection now;
//        answers {"sent": number of connections}. A test's own path: no relay key needed.
//
// The config file is read again for every request. With --record, every event is appended as
// one JSON line {t (ms since start), kind, ...}: "upgrade" {path, authorization, status},
// "frame" {text}, "close" {code, reason}, "end", "http" {method, path, authorization, body},
// "signed" {id, nonce, mac} for each request frame the scripted device signed.
import { appendFileSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createHash, createHmac, randomBytes } from 'node:crypto';

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const started = Date.now();
let attempts = 0;
let tokens = 0;
let relayKey = null;
const open = new Set();

function config() {
  if (!args.config) return {};
  try { return JSON.parse(readFileSync(args.config, 'utf8')); } catch { return {}; }
}
function record(kind, fields) {
  if (args.record) appendFileSync(args.record, JSON.stringify({ t: Date.now() - started, kind, ...fields }) + '\n');
}
function keyAccepted(authorization) {
  const m = /^Bearer (.+)$/.exec(authorization || '');
  if (!m) return false;
  if (relayKey === null) relayKey = m[1];
  return m[1] === relayKey;
}

// Compact JSON with the keys of every object in ascending order.
function canonical(v) {
  if (Array.isArray(v)) return `[${v.map(canonical).join(',')}]`;
  if (v !== null && typeof v === 'object') {
    const keys = Object.keys(v).sort((a, b) => (Buffer.from(a) < Buffer.from(b) ? -1 : Buffer.from(a) > Buffer.from(b) ? 1 : 0));
    return `{${keys.map((k) => `${JSON.stringify(k)}:${canonical(v[k])}`).join(',')}}`;
  }
  return JSON.stringify(v);
}
function request(r) {
  const f = { type: r.type, id: r.id, timestamp: Date.now(), payload: r.payload };
  if (r.secret) {
    const ts = r.ts ?? Date.now();
    const nonce = r.nonce ?? randomBytes(18).toString('base64url');
    const text = `${r.type}\n${r.id}\n${ts}\n${nonce}\n${canonical(r.payload)}`;
    f.auth = { ts, nonce, mac: createHmac('sha256', Buffer.from(r.secret, 'base64url')).update(text).digest('hex') };
    record('signed', { id: r.id, nonce, mac: f.auth.mac });
  }
  return JSON.stringify(f);
}

function frame(opcode, payload) {
  const body = Buffer.from(payload);
  let head;
  if (body.length < 126) head = Buffer.from([0x80 | opcode, body.length]);
  else if (body.length < 65536) { head = Buffer.alloc(4); head[0] = 0x80 | opcode; head[1] = 126; head.writeUInt16BE(body.length, 2); }
  else { head = Buffer.alloc(10); head[0] = 0x80 | opcode; head[1] = 127; head.writeBigUInt64BE(BigInt(body.length), 2); }
  return Buffer.concat([head, body]);
}
function closeFrame(code, reason) {
  if (code === undefined || code === null) return frame(8, Buffer.alloc(0));
  const b = Buffer.alloc(2); b.writeUInt16BE(code, 0);
  return frame(8, Buffer.concat([b, Buffer.from(reason || '')]));
}

function serve(socket, behaviour) {
  const silent = behaviour === 'silence';
  let buffer = Buffer.alloc(0);
  let text = [];
  socket.on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    for (;;) {
      if (buffer.length < 2) return;
      const fin = (buffer[0] & 0x80) !== 0;
      const opcode = buffer[0] & 0x0f;
      const masked = (buffer[1] & 0x80) !== 0;
      let len = buffer[1] & 0x7f;
      let at = 2;
      if (len === 126) { if (buffer.length < 4) return; len = buffer.readUInt16BE(2); at = 4; }
      else if (len === 127) { if (buffer.length < 10) return; len = Number(buffer.readBigUInt64BE(2)); at = 10; }
      const maskAt = at;
      if (masked) at += 4;
      if (buffer.length < at + len) return;
      const payload = Buffer.from(buffer.subarray(at, at + len));
      if (masked) for (let i = 0; i < len; i++) payload[i] ^= buffer[maskAt + (i % 4)];
      buffer = buffer.subarray(at + len);
      if (opcode === 1 || opcode === 0) {
        text.push(payload);
        if (fin) { record('frame', { text: Buffer.concat(text).toString('utf8') }); text = []; }
      } else if (opcode === 8) {
        const code = payload.length >= 2 ? payload.readUInt16BE(0) : null;
        record('close', { code, reason: payload.subarray(2).toString('utf8') });
        if (!silent) { socket.write(closeFrame(code ?? 1000, '')); socket.end(); }
      } else if (opcode === 9) {
        if (!silent) socket.write(frame(10, payload));
      }
    }
  });
  open.add(socket);
  socket.on('close', () => { open.delete(socket); record('end', {}); });
  socket.on('error', () => {});
  for (const t of config().sendOnConnect || []) socket.write(frame(1, t));
  for (const r of config().requests || []) socket.write(frame(1, request(r)));
  if (behaviour && typeof behaviour === 'object') {
    setTimeout(() => {
      if (behaviour.drop) socket.destroy();
      else if ('close' in behaviour) socket.write(closeFrame(behaviour.close, behaviour.reason));
    }, behaviour.afterMs || 0);
  }
}

const server = createServer((req, res) => {
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    if (req.method === 'POST' && req.url === '/__send') {
      let list = [];
      try { list = JSON.parse(body); } catch { /* nothing to send */ }
      for (const socket of open) for (const r of list) socket.write(frame(1, request(r)));
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ sent: open.size }));
      return;
    }
    record('http', { method: req.method, path: req.url, authorization: req.headers.authorization || null, body });
    if (!keyAccepted(req.headers.authorization)) { res.writeHead(401); res.end(); return; }
    if (req.method === 'POST' && req.url === '/api/v1/devices/pair-token') {
      tokens += 1;
      const answer = config().pairToken || { status: 200, body: { code: 'OK', data: { token: `tok-${tokens}`, expires_in: 300 } } };
      res.writeHead(answer.status || 200, { 'content-type': 'application/json' });
      res.end(answer.bodyText !== undefined ? answer.bodyText : JSON.stringify(answer.body));
      return;
    }
    if (req.method === 'DELETE' && req.url.startsWith('/api/v1/bindings/')) { res.writeHead(200); res.end(); return; }
    res.writeHead(404); res.end();
  });
});

server.on('upgrade', (req, socket) => {
  const list = config().connect || ['accept'];
  const action = list[Math.min(attempts, list.length - 1)];
  attempts += 1;
  const authorization = req.headers.authorization || null;
  socket.on('error', () => {});
  if (action === 'stall') { record('upgrade', { path: req.url, authorization, status: 'stall' }); return; }
  if (!keyAccepted(authorization)) {
    record('upgrade', { path: req.url, authorization, status: 401 });
    socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    return;
  }
  if (action && typeof action === 'object' && action.status) {
    record('upgrade', { path: req.url, authorization, status: action.status });
    const extra = action.retryAfter !== undefined ? `retry-after: ${action.retryAfter}\r\n` : '';
    socket.end(`HTTP/1.1 ${action.status} Refused\r\n${extra}Content-Length: 0\r\nConnection: close\r\n\r\n`);
    return;
  }
  record('upgrade', { path: req.url, authorization, status: 101 });
  const accept = createHash('sha1').update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
  socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
  serve(socket, config().afterAccept || 'serve');
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT=${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
