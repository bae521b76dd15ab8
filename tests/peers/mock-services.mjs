// The account services on 127.0.0.1: the QR sign-in page, the sign-in relay, provisioning,
// device reports and token reports, as their wire formats are fixed; every request recorded
// with its headers and body; any path's answers scriptable as a sequence.
//
//   node mock-services.mjs [--secret S] [--token-key K] [--user JSON] [--forward BASE]
//
// With --forward, every other request below /ai/ (model discovery, the agent's turns on the
// provisioned endpoint) is passed on unchanged to BASE + its path (the mock model API, whose
// answers match by path suffix), its answer streamed back.
//
// Prints PORT=<n> first and exits when its standard input ends.
//
// Built-in answers:
//   POST /ai/api/wecom/provision   {"success":true,"data":{"token_key":K}} when the body's
//                                  client_secret is S, else 403
//   POST /api/device/report        204
//   POST /api/token/report         200
//   GET  /login/<key>              204 until the key was completed, then 200 with its user
//   GET  /wwopen/sso/qrConnect     a small page with the header the sign-in window hides and
//                                  a button "模拟扫码" that completes its `state` key; once the
//                                  header is hidden by a style the page did not bring, the page
//                                  reports what it reads back to POST /__probe (recorded)
//   POST /__probe                  204
//
// Control:
//   POST /__script {"<path>": [ANSWER, ...]}  answers for a path, in order; the last repeats.
//        ANSWER: {"status": N, "body": JSON or text, "headers": {...}, "delayMs": N,
//                 "never": true (never answers), "redirect": "URL" (status 302 unless given)}
//   POST /__complete {"key": K, "user": {...}}  the relay reports that user for K (--user, or
//        a default user, when absent)
//   GET  /__requests   every request so far: [{method, path, query, headers, body, at}]
//   POST /__reset      forgets requests, scripts and completed keys
import http from 'node:http';

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : dflt;
};
const secret = opt('--secret', 'test-client-secret');
const tokenKey = opt('--token-key', 'test-key');
const forward = opt('--forward', '');
const defaultUser = JSON.parse(
  opt('--user', JSON.stringify({ id: 'u-1', name: '张三', avatar: 'https://avatar.example/u-1.png', userid: 'zhangsan', department: '研发部' })),
);

let requests = [];
let scripts = new Map(); // path -> {answers, next}
let completed = new Map(); // key -> user
const held = new Set();

function page(state) {
  const s = JSON.stringify(state ?? '');
  return `<!doctype html><html><head><meta charset="utf-8"><title>扫码登录</title>
<style>.login__header{height:60px;background:#07c}.ww_navs{height:40px}.login__type__container{padding-top:10px}</style></head>
<body><div class="login__header">企业微信</div><div class="ww_navs">导航</div>
<div class="login"><div class="login__type__container"><div id="qr">二维码</div>
<button id="scan" type="button">模拟扫码</button></div></div>
<script>(function(){var n=0;var t=setInterval(function(){n+=1;var h=document.querySelector('.login__header');var c=document.querySelector('.login__type__container');if(getComputedStyle(h).display==='none'){clearInterval(t);fetch('/__probe',{method:'POST',headers:{'content-type':'application/json'},body:JSON.stringify({state:${s},header:getComputedStyle(h).display,typePaddingTop:getComputedStyle(c).paddingTop,styles:document.querySelectorAll('style').length})});}else if(n>600){clearInterval(t);}},100);})();
document.getElementById('scan').onclick=function(){fetch('/__complete',{method:'POST',headers:{'content-type':'application/json'},body:JSON.stringify({key:${s}})}).then(function(){document.getElementById('qr').textContent='已扫码';});};</script>
</body></html>`;
}

function reply(res, status, body, headers = {}) {
  let text = '';
  if (body !== undefined && body !== null) text = typeof body === 'string' ? body : JSON.stringify(body);
  const h = { ...headers };
  if (text && !Object.keys(h).some((k) => k.toLowerCase() === 'content-type'))
    h['content-type'] = typeof body === 'string' ? 'text/plain; charset=utf-8' : 'application/json';
  res.writeHead(status, h);
  res.end(text);
}

function scripted(path) {
  const s = scripts.get(path);
  if (!s || s.answers.length === 0) return null;
  const a = s.answers[Math.min(s.next, s.answers.length - 1)];
  s.next += 1;
  return a;
}

function builtIn(req, path, query, body, res) {
  if (req.method === 'POST' && path.endsWith('/api/wecom/provision')) {
    let parsed = null;
    try {
      parsed = JSON.parse(body);
    } catch {}
    if (!parsed || parsed.client_secret !== secret || typeof parsed.user !== 'string')
      return reply(res, 403, { success: false });
    return reply(res, 200, { success: true, data: { token_key: tokenKey } });
  }
  if (req.method === 'POST' && path === '/api/device/report') return reply(res, 204);
  if (req.method === 'POST' && path === '/__probe') return reply(res, 204);
  if (req.method === 'POST' && path === '/api/token/report') return reply(res, 200, { ok: true });
  if (req.method === 'GET' && path.startsWith('/login/')) {
    const key = decodeURIComponent(path.slice('/login/'.length));
    if (!completed.has(key)) return reply(res, 204);
    return reply(res, 200, completed.get(key));
  }
  if (req.method === 'GET' && path === '/wwopen/sso/qrConnect')
    return reply(res, 200, page(query.get('state')), { 'content-type': 'text/html; charset=utf-8' });
  return reply(res, 404, { error: 'not found' });
}

function pass(req, url, body, res) {
  const target = new URL(url.pathname + url.search, forward);
  const headers = { ...req.headers, host: target.host };
  const out = http.request(target, { method: req.method, headers }, (answer) => {
    res.writeHead(answer.statusCode, answer.headers);
    answer.pipe(res);
  });
  out.on('error', () => reply(res, 502, { error: 'forward failed' }));
  out.end(body);
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    const url = new URL(req.url, 'http://127.0.0.1');
    const path = url.pathname;
    if (path === '/__requests') return reply(res, 200, requests);
    if (path === '/__reset') {
      requests = [];
      scripts = new Map();
      completed = new Map();
      return reply(res, 200, {});
    }
    if (path === '/__script') {
      const routes = JSON.parse(body || '{}');
      for (const [p, answers] of Object.entries(routes)) scripts.set(p, { answers, next: 0 });
      return reply(res, 200, {});
    }
    if (path === '/__complete') {
      const c = JSON.parse(body || '{}');
      completed.set(String(c.key), c.user ?? defaultUser);
      return reply(res, 200, {});
    }
    requests.push({ method: req.method, path, query: url.search, headers: req.headers, body, at: Date.now() });
    const a = scripted(path);
    if (!a && forward && path.startsWith('/ai/') && !path.endsWith('/api/wecom/provision'))
      return pass(req, url, body, res);
    if (!a) return builtIn(req, path, url.searchParams, body, res);
    if (a.never) {
      held.add(res);
      res.on('close', () => held.delete(res));
      return;
    }
    const answer = () => {
      if (a.redirect) return reply(res, a.status ?? 302, '', { location: a.redirect });
      reply(res, a.status ?? 200, a.body, a.headers ?? {});
    };
    if (a.delayMs) setTimeout(answer, a.delayMs);
    else answer();
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT=${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
