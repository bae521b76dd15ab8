// A loopback stand-in for the remote-access relay, written from what the desktop sends and reads.
//
//   node mock-gateway.mjs [--config FILE] [--record FILE]
//
// One listener on 127.0.0.1, speaking WebSocket through `ws`; the first line printed is "PORT=P";
// the peer ends when its standard input closes.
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
import { createHmac, randomBytes } from 'node:crypto';
import { WebSocketServer } from 'ws';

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

// Serving connections answer pings by themselves; silent ones answer nothing at all.
const serving = new WebSocketServer({ noServer: true });
const silent = new WebSocketServer({ noServer: true, autoPong: false });

function serve(ws, behaviour) {
  // ws answers a close frame from the desktop by calling close() on the connection as the frame
  // arrives: that call is where the frame is recorded, and where a silent relay swallows it.
  const closeNow = ws.close.bind(ws);
  ws.close = (code, reason) => {
    record('close', { code: code ?? null, reason: reason ? reason.toString('utf8') : '' });
    if (behaviour !== 'silence') closeNow(code ?? 1000, '');
  };
  ws.on('message', (data, isBinary) => {
    if (!isBinary) record('frame', { text: data.toString('utf8') });
  });
  open.add(ws);
  ws.on('close', () => { open.delete(ws); record('end', {}); });
  ws.on('error', () => {});
  for (const t of config().sendOnConnect || []) ws.send(t);
  for (const r of config().requests || []) ws.send(request(r));
  if (behaviour && typeof behaviour === 'object') {
    setTimeout(() => {
      if (behaviour.drop) ws.terminate();
      else if ('close' in behaviour) closeNow(behaviour.close ?? undefined, behaviour.reason);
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
      for (const ws of open) for (const r of list) ws.send(request(r));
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

server.on('upgrade', (req, socket, head) => {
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
  const behaviour = config().afterAccept || 'serve';
  (behaviour === 'silence' ? silent : serving).handleUpgrade(req, socket, head, (ws) => serve(ws, behaviour));
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT=${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
