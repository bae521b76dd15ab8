// A package server for the provisioning tests, on 127.0.0.1 only.
//
//   node package-server.mjs CONFIG.json
//
// Prints "PORT=<n>" on its first output line once it listens. CONFIG holds
//   {"routes": {"/any/path.tgz": ROUTE, ...}}
// and is read again on every request, so a test may change routes while the server runs.
// A ROUTE is
//   {"status": 404}                      answer that status with a short body
//   {"file": "/abs/archive.tgz"}         serve the file with its Content-Length
//     "noLength": true                   ... without Content-Length (chunked)
//     "truncateTimes": N                 ... the first N requests announce the full length,
//                                         send half the bytes and cut the connection
//     "failTimes": N, "failStatus": 503  ... the first N requests get that status instead
//     "delayMs": N                       ... wait before answering
//     "bytesPerSec": N                   ... send the body at about that rate, in 16 KiB
//                                         pieces, as a slow link would (a first start's
//                                         download that a window can watch)
//   {"redirect": "http://..."}           302 to that address
// Unknown paths get 404. GET /__hits answers {"<path>": <requests so far>, ...}; the same
// counts are written to CONFIG.hits.json before each answer.
import { createServer } from 'node:http';
import { readFileSync, statSync, createReadStream, writeFileSync } from 'node:fs';

const configPath = process.argv[2];
if (!configPath) {
  process.stderr.write('usage: package-server.mjs CONFIG.json\n');
  process.exit(2);
}
const hits = {};

function routes() {
  try {
    return JSON.parse(readFileSync(configPath, 'utf8')).routes ?? {};
  } catch (e) {
    process.stderr.write(`config unreadable: ${e.message}\n`);
    return {};
  }
}

const PIECE = 16 * 1024;

// Each piece leaves when the rate allows it, measured from the first one; a client that hangs up
// ends the sending.
function sendThrottled(res, bytes, rate) {
  const start = Date.now();
  let sent = 0;
  const next = () => {
    if (res.destroyed) return;
    if (sent >= bytes.length) {
      res.end();
      return;
    }
    const piece = bytes.subarray(sent, sent + PIECE);
    sent += piece.length;
    res.write(piece);
    setTimeout(next, Math.max(0, start + (sent / rate) * 1000 - Date.now()));
  };
  next();
}

const server = createServer((req, res) => {
  const path = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
  if (path === '/__hits') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(hits));
    return;
  }
  const n = (hits[path] = (hits[path] ?? 0) + 1);
  writeFileSync(`${configPath}.hits.json`, JSON.stringify(hits));
  const route = routes()[path];
  const answer = () => {
    if (!route) {
      res.writeHead(404).end('not found');
      return;
    }
    if (route.status) {
      res.writeHead(route.status).end('status');
      return;
    }
    if (route.redirect) {
      res.writeHead(302, { location: route.redirect }).end();
      return;
    }
    if (route.failTimes && n <= route.failTimes) {
      res.writeHead(route.failStatus ?? 503).end('failing');
      return;
    }
    const size = statSync(route.file).size;
    if (route.truncateTimes && n <= route.truncateTimes) {
      res.writeHead(200, { 'content-length': String(size) });
      const half = readFileSync(route.file).subarray(0, Math.floor(size / 2));
      res.write(half, () => res.socket.destroy());
      return;
    }
    const headers = { 'content-type': 'application/octet-stream' };
    if (!route.noLength) headers['content-length'] = String(size);
    res.writeHead(200, headers);
    if (route.bytesPerSec > 0) sendThrottled(res, readFileSync(route.file), route.bytesPerSec);
    else createReadStream(route.file).pipe(res);
  };
  if (route?.delayMs) setTimeout(answer, route.delayMs);
  else answer();
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT=${server.address().port}\n`);
});
// The test that started us may die without stopping us; the end of our stdin ends us too.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
