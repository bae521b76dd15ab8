// A mock model API on 127.0.0.1 for the endpoint tests.
//
//   node mock-model-api.mjs [--key KEY]
//
// Prints "PORT=<n>" on its first output line once it listens; exits when standard input ends.
//
// Default behaviour (KEY defaults to "test-key"):
//   GET  /v1/models             with "x-api-key: KEY": Anthropic-style list
//                               with "Authorization: Bearer KEY": OpenAI-style list
//                               otherwise 401
//   POST /v1/messages           needs x-api-key KEY and anthropic-version 2023-06-01, else 401
//   POST /v1/chat/completions   needs Authorization Bearer KEY, else 401
//   anything else               404
// Any path may be scripted; a script replaces the default answer of that path (the path as
// requested, without query):
//   POST /__script {"/v1/models": {"status": 500, "delayMs": 50, "body": "raw text",
//                                  "json": {...}, "redirect": "http://...", "open": true}}
//     status    the answer's status (default 200 with json/body, else the default behaviour's)
//     delayMs   wait before answering
//     body      raw body text (a malformed body, say); json: a JSON body
//     redirect  answer 302 with this Location
//     open      answer the default list whatever the key (a list that needs no key)
//   POST /__reset            forget scripts and recorded requests
//   GET  /__requests         every request so far: [{method, path, headers, body}]
// Control paths are not recorded.
import { createServer } from 'node:http';

const args = process.argv.slice(2);
const keyIndex = args.indexOf('--key');
const KEY = keyIndex >= 0 ? args[keyIndex + 1] : 'test-key';

let scripts = {};
let requests = [];

const anthropicList = {
  data: [
    { type: 'model', id: 'claude-sonnet-4-6', display_name: 'Claude Sonnet 4.6', context_window: 200000 },
    { type: 'model', id: 'claude-haiku-4-5-20251001', display_name: 'Claude Haiku 4.5' },
    { type: 'model', id: 42 },
  ],
  has_more: false,
};
const openaiList = {
  object: 'list',
  data: [
    { id: 'gpt-4o-mini', object: 'model', context_length: 128000 },
    { id: 'deepseek-reasoner', object: 'model', context_window: 64000 },
  ],
};

function send(res, status, body, headers = {}) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'content-type': 'application/json', ...headers });
  res.end(text);
}

function hasAnthropicKey(req) { return req.headers['x-api-key'] === KEY; }
function hasBearerKey(req) { return req.headers['authorization'] === `Bearer ${KEY}`; }

function defaultAnswer(req, res, path, open) {
  if (req.method === 'GET' && path.endsWith('/v1/models')) {
    if (hasBearerKey(req)) return send(res, 200, openaiList);
    if (hasAnthropicKey(req) || open) return send(res, 200, anthropicList);
    return send(res, 401, { error: { type: 'authentication_error', message: 'invalid x-api-key' } });
  }
  if (req.method === 'POST' && path.endsWith('/v1/messages')) {
    if (hasAnthropicKey(req) && req.headers['anthropic-version'] === '2023-06-01')
      return send(res, 200, { id: 'msg_1', type: 'message', content: [{ type: 'text', text: 'h' }] });
    return send(res, 401, { error: { type: 'authentication_error' } });
  }
  if (req.method === 'POST' && path.endsWith('/v1/chat/completions')) {
    if (hasBearerKey(req)) return send(res, 200, { id: 'c1', choices: [{ message: { content: 'h' } }] });
    return send(res, 401, { error: { message: 'invalid key' } });
  }
  send(res, 404, { error: 'not found' });
}

const server = createServer((req, res) => {
  const path = new URL(req.url, 'http://127.0.0.1').pathname;
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    if (path === '/__script' && req.method === 'POST') {
      try { Object.assign(scripts, JSON.parse(body)); send(res, 200, { ok: true }); }
      catch (e) { send(res, 400, { error: e.message }); }
      return;
    }
    if (path === '/__reset') { scripts = {}; requests = []; return send(res, 200, { ok: true }); }
    if (path === '/__requests') return send(res, 200, requests);
    requests.push({ method: req.method, path, headers: req.headers, body });
    const s = scripts[path];
    const answer = () => {
      if (!s) return defaultAnswer(req, res, path, false);
      if (s.redirect) return send(res, 302, '', { location: s.redirect });
      if (s.body !== undefined) return send(res, s.status ?? 200, s.body);
      if (s.json !== undefined) return send(res, s.status ?? 200, s.json);
      if (s.status) return send(res, s.status, { error: `scripted ${s.status}` });
      return defaultAnswer(req, res, path, !!s.open);
    };
    if (s && s.delayMs) setTimeout(answer, s.delayMs); else answer();
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT=${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
