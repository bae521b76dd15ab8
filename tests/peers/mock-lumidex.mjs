// A loopback stand-in for the Lumidex platform, written from what Corvane sends and reads.
//
//   node mock-lumidex.mjs [--config FILE] [--record FILE]
//
// Two listeners on 127.0.0.1: the API origin (port P) and the platform's web pages on an origin
// of their own (port Q). The first line printed is "PORT=P PAGE_PORT=Q"; the peer ends when its
// standard input closes.
//
// API origin:
//   POST /exchange                 the sign-on exchange; answers config.exchange: one answer
//                                  {status, body | bodyText, hang} used for every call, or a
//                                  list used in order (the last repeats). Default: 200 with
//                                  {"success":true,"data":{"token":"cred-N"}} (N counts calls).
//   GET /api/projects              config.projects {status, body | bodyText}; default a list of
//                                  two projects. Refused (401) without a credential this peer
//                                  issued, sent both as "Authorization: Bearer C" and "X-Auth-Token: C".
//   GET /api/agents/projects/ID/conversations?limit=50
//                                  config.conversations[ID] (ID as it arrived, still encoded),
//                                  else config.conversationsDefault, else two conversations.
//   GET /api/me/human-interactions?status=open&limit=L&offset=O
//                                  the open to-dos: config.inbox.items (default none) less the
//                                  cancelled ones, L at a time from O; with config.inbox.paged a
//                                  "page" {hasMore} is added. config.inbox.answer {status, body |
//                                  bodyText} replaces the whole answer. Credential as above.
//   POST /api/me/human-interactions/ID/cancel
//                                  config.cancel {status, body | bodyText} (default 200 {}); a
//                                  2xx answer takes ID (decoded) out of the list.
//   GET /api/me/push (WebSocket)   the push channel: refused with 401 without a credential this
//                                  peer issued ("Authorization: Bearer C") or while
//                                  config.push.refuse; else config.push.frames are sent in order,
//                                  each {delayMs, text | json | bytes (a frame of that many "x")},
//                                  then config.push.after: "close" (a close message), "end" (the
//                                  socket ends) or silence (default).
//   POST /_push                    sends the body as one text frame on every open push connection
//   POST /_push/close              closes every open push connection (a close message)
//   POST /mcp, /mcp-stream         the capability MCP server (official SDK, Streamable HTTP,
//                                  stateless; JSON answers on /mcp, event streams on /mcp-stream)
//                                  with the tool "ld.capability.list"; 401 without
//                                  "Authorization: Bearer ldec_…" or without "X-Project-Id".
// Page origin:
//   GET /sso/...                   the landing page of the sign-on address: shows the query's
//                                  module and links to the trace page with a target (the link
//                                  covers the whole page); the chat page below instead while
//                                  config.landing is "chat"
//   GET /trace...                  the trace page
//   GET .../chat?input=V           a chat page: a footer ".input-footer--desktop" with a textarea
//                                  (V "disabled" or "readonly" makes it so) that lists the files of
//                                  a drop event it receives (#drops) and records them as
//                                  {listener: "page", method: "DROP", path, body: [{name, type,
//                                  size, lastModified, text}]}; two downloads: #download-blob (a
//                                  blob: link made and clicked off the page) and #download-data
//                                  (a data: link on the page); #download-attachment links to
//                                  GET /_attachment, a CSV sent as an attachment
//   anything else                  a plain page
//
// The config file is read again for every request, so a test changes answers between calls.
// With --record, every request is appended as one JSON line {listener, method, path, headers,
// body} (header names lower-case), and every push connection and frame as {listener: "push",
// method: "UPGRADE" | "FRAME" | "CLOSE", path, status?, body?}.
import { appendFileSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { WebSocketServer } from 'ws';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

function config() {
  if (!args.config) return {};
  try { return JSON.parse(readFileSync(args.config, 'utf8')); } catch { return {}; }
}

function record(entry) {
  if (args.record) appendFileSync(args.record, JSON.stringify(entry) + '\n');
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

function send(res, answer) {
  const status = answer.status ?? 200;
  const text = answer.bodyText !== undefined ? answer.bodyText : JSON.stringify(answer.body ?? null);
  res.writeHead(status, { 'content-type': 'application/json; charset=utf-8' });
  res.end(text);
}

const issued = new Set();
let exchanges = 0;

function pick(list, index) {
  if (!Array.isArray(list)) return list;
  return list[Math.min(index, list.length - 1)];
}

function credentialOk(req) {
  const auth = req.headers['authorization'] || '';
  const token = req.headers['x-auth-token'] || '';
  return auth.startsWith('Bearer ') && issued.has(auth.slice(7)) && auth.slice(7) === token;
}

function capabilityServer() {
  const server = new McpServer({ name: 'mock-lumidex-capability', version: '1.0.0' });
  server.registerTool('ld.capability.list', {
    description: 'Lists the capabilities of the current Lumidex project.',
    inputSchema: {},
  }, async () => ({ content: [{ type: 'text', text: JSON.stringify({ capabilities: ['search', 'report'] }) }] }));
  return server;
}

async function serveMcp(req, res, body, json) {
  const auth = req.headers['authorization'] || '';
  if (!/^Bearer ldec_.+/.test(auth) || !(req.headers['x-project-id'] || '').trim()) {
    res.writeHead(401, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ error: 'missing external-client credential or project' }));
    return;
  }
  if (req.method !== 'POST') {
    res.writeHead(405).end();
    return;
  }
  const server = capabilityServer();
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: json });
  res.on('close', () => { transport.close(); server.close(); });
  await server.connect(transport);
  let parsed;
  try { parsed = JSON.parse(body); } catch { parsed = undefined; }
  await transport.handleRequest(req, res, parsed);
}

const defaultProjects = {
  projects: [
    { projectId: 'p-1', projectName: '支付平台', projectCode: 'PAY', status: 'active' },
    { projectId: 'p-2', projectName: '数据中台', projectCode: 'DATA', status: 'active' },
  ],
};
const defaultConversations = {
  conversations: [
    { conversationId: 'c-1', initialMessagePreview: '排查支付超时' },
    { conversationId: 'c-2', initialMessagePreview: '' },
  ],
};

const cancelled = new Set();
const pushes = new Set();

function inboxPage(inbox, query) {
  if (inbox.answer) return inbox.answer;
  const limit = Number(query.get('limit') ?? 50);
  const offset = Number(query.get('offset') ?? 0);
  const open = (inbox.items ?? []).filter((i) => !cancelled.has(i.interactionId));
  const body = { data: open.slice(offset, offset + limit) };
  if (inbox.paged) body.page = { hasMore: offset + limit < open.length };
  return { status: 200, body };
}

function sendFrame(ws, path, text) {
  record({ listener: 'push', method: 'FRAME', path, body: text.length > 4096 ? `(${text.length} bytes)` : text });
  ws.send(text);
}

async function servePush(ws, req) {
  pushes.add(ws);
  ws.on('close', () => {
    pushes.delete(ws);
    record({ listener: 'push', method: 'CLOSE', path: req.url });
  });
  const push = config().push ?? {};
  for (const frame of push.frames ?? []) {
    if (frame.delayMs) await new Promise((r) => setTimeout(r, frame.delayMs));
    if (ws.readyState !== ws.OPEN) return;
    const text = frame.text ?? (frame.json !== undefined ? JSON.stringify(frame.json) : 'x'.repeat(frame.bytes ?? 0));
    sendFrame(ws, req.url, text);
  }
  if (push.after === 'close') ws.close(1000, 'done');
  else if (push.after === 'end') ws.terminate();
}

async function api(req, res) {
  const body = await readBody(req);
  const url = new URL(req.url, 'http://127.0.0.1');
  record({ listener: 'api', method: req.method, path: req.url, headers: req.headers, body });
  const cfg = config();
  if (url.pathname === '/exchange' && req.method === 'POST') {
    const n = exchanges++;
    const answer = pick(cfg.exchange, n) ?? {};
    if (answer.hang) return; // never answered: the client's own limit ends it
    if (answer.status === undefined && answer.body === undefined && answer.bodyText === undefined) {
      const token = `cred-${n + 1}`;
      issued.add(token);
      return send(res, { status: 200, body: { success: true, data: { token } } });
    }
    for (const p of ['token', 'accessToken']) {
      const t = answer.body?.[p] ?? answer.body?.data?.[p];
      if (typeof t === 'string') issued.add(t);
    }
    return send(res, answer);
  }
  if (req.method === 'GET' && url.pathname === '/api/me/human-interactions') {
    if (!credentialOk(req)) return send(res, { status: 401, body: { message: 'invalid credential' } });
    return send(res, inboxPage(cfg.inbox ?? {}, url.searchParams));
  }
  const cancel = /^\/api\/me\/human-interactions\/([^/]+)\/cancel$/.exec(url.pathname);
  if (req.method === 'POST' && cancel) {
    if (!credentialOk(req)) return send(res, { status: 401, body: { message: 'invalid credential' } });
    const answer = cfg.cancel ?? { status: 200, body: {} };
    const status = answer.status ?? 200;
    if (status >= 200 && status < 300) cancelled.add(decodeURIComponent(cancel[1]));
    return send(res, answer);
  }
  if (req.method === 'POST' && url.pathname === '/_push') {
    for (const ws of pushes) sendFrame(ws, req.url, body);
    return send(res, { status: 200, body: { sent: pushes.size } });
  }
  if (req.method === 'POST' && url.pathname === '/_push/close') {
    const n = pushes.size;
    for (const ws of pushes) ws.close(1000, 'bye');
    return send(res, { status: 200, body: { closed: n } });
  }
  if (url.pathname === '/mcp' || url.pathname === '/mcp-stream') return serveMcp(req, res, body, url.pathname === '/mcp');
  if (req.method === 'GET' && url.pathname === '/api/projects') {
    if (!credentialOk(req)) return send(res, { status: 401, body: { message: 'invalid credential' } });
    return send(res, cfg.projects ?? { status: 200, body: defaultProjects });
  }
  const conv = /^\/api\/agents\/projects\/([^/]+)\/conversations$/.exec(req.url.split('?')[0]);
  if (req.method === 'GET' && conv) {
    if (!credentialOk(req)) return send(res, { status: 401, body: { message: 'invalid credential' } });
    const answer = cfg.conversations?.[conv[1]] ?? cfg.conversationsDefault ?? { status: 200, body: defaultConversations };
    return send(res, answer);
  }
  send(res, { status: 404, body: { error: 'not found' } });
}

function html(title, inner) {
  return `<!doctype html><html lang="zh"><head><meta charset="utf-8"><title>${title}</title></head>` +
    `<body><h1 id="title">${title}</h1>${inner}</body></html>`;
}

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

const cfgLanding = () => config().landing;

// The platform's chat page as far as a drop needs it: the footer holds the input, and a drop on
// it lists what arrived. Recorded through the page's own origin.
function chatPage(input) {
  const attr = input === 'disabled' ? ' disabled' : input === 'readonly' ? ' readonly' : '';
  const script = `
    const footer = document.querySelector('.input-footer--desktop');
    footer.addEventListener('dragover', (e) => e.preventDefault());
    footer.addEventListener('drop', async (e) => {
      e.preventDefault();
      const files = [];
      for (const f of e.dataTransfer.files) files.push({ name: f.name, type: f.type, size: f.size, lastModified: f.lastModified, text: await f.text() });
      for (const f of files) { const li = document.createElement('li'); li.textContent = f.name + ' ' + f.size; document.getElementById('drops').append(li); }
      await fetch('/_drop', { method: 'POST', body: JSON.stringify(files) });
    });
    document.getElementById('download-blob').addEventListener('click', () => {
      const a = document.createElement('a');
      a.href = URL.createObjectURL(new Blob(['周报：一切正常\\n'], { type: 'text/plain' }));
      a.download = '周报.txt';
      a.click();
    });`;
  return html('Lumidex 对话',
    `<ul id="drops"></ul>` +
    `<button id="download-blob" type="button" style="position:fixed;left:0;right:0;top:12vh;height:14vh">下载周报</button>` +
    `<a id="download-data" style="position:fixed;left:0;top:26vh" download="数据.csv" href="data:text/csv;base64,${Buffer.from('a,b\n1,2\n').toString('base64')}">下载数据</a>` +
    // A download the browser makes itself (an attachment of the page's origin); the band is wide
    // for a pointer driven from outside.
    `<a id="download-attachment" href="/_attachment" style="position:fixed;left:0;right:0;top:30vh;height:20vh;background:#fee">下载附件</a>` +
    // The footer takes the lower half, so that a pointer driven from outside finds it easily.
    `<div class="input-footer--desktop" style="position:fixed;left:0;right:0;bottom:0;height:45vh;background:#eef">` +
    `<textarea id="input" style="width:90%;height:80%"${attr}></textarea></div><script>${script}</script>`);
}

async function page(req, res) {
  const body = await readBody(req);
  if (req.method === 'POST' && req.url === '/_drop') {
    let files;
    try { files = JSON.parse(body); } catch { files = body; }
    record({ listener: 'page', method: 'DROP', path: req.headers.referer || '', headers: req.headers, body: files });
    res.writeHead(204).end();
    return;
  }
  record({ listener: 'page', method: req.method, path: req.url, headers: req.headers, body: '' });
  if (req.url === '/_attachment') {
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-disposition': 'attachment; filename="report.csv"' });
    res.end('a,b\n1,2\n');
    return;
  }
  const url = new URL(req.url, 'http://127.0.0.1');
  let text;
  if (url.pathname.startsWith('/sso') && cfgLanding() === 'chat') {
    text = chatPage('enabled');
  } else if (url.pathname.startsWith('/sso')) {
    const signed = (url.searchParams.get('ssoToken') || '').split('.').length === 3;
    text = html('Lumidex 工作台', `<p id="signed">${signed ? '已登录' : '未登录'}</p>` +
      `<p id="module">${escapeHtml(url.searchParams.get('module') || '')}</p>` +
      // The link covers the page, so that a pointer driven from outside finds it anywhere.
      `<a id="trace-link" href="/trace?run=r-1#step-2" target="_blank" style="position:fixed;inset:0;padding-top:12em">全景日志</a>`);
  } else if (url.pathname.startsWith('/trace')) {
    text = html('Lumidex 全景日志', `<p id="run">${escapeHtml(url.searchParams.get('run') || '')}</p>`);
  } else if (url.pathname.endsWith('/chat')) {
    text = chatPage(url.searchParams.get('input') || 'enabled');
  } else {
    text = html('Lumidex', '');
  }
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  res.end(text);
}

function listen(handler) {
  return new Promise((resolve) => {
    const server = createServer((req, res) => {
      handler(req, res).catch((e) => {
        if (!res.headersSent) res.writeHead(500);
        res.end(String(e));
      });
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

const apiServer = await listen(api);
const pushServer = new WebSocketServer({ noServer: true, maxPayload: 1 << 20 });
apiServer.on('upgrade', (req, socket, head) => {
  const auth = req.headers['authorization'] || '';
  const allowed = auth.startsWith('Bearer ') && issued.has(auth.slice(7)) && !config().push?.refuse;
  const path = req.url.split('?')[0];
  if (path !== '/api/me/push' || !allowed) {
    record({ listener: 'push', method: 'UPGRADE', path: req.url, status: 401, headers: req.headers });
    socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    return;
  }
  record({ listener: 'push', method: 'UPGRADE', path: req.url, status: 101, headers: req.headers });
  pushServer.handleUpgrade(req, socket, head, (ws) => void servePush(ws, req));
});
const pageServer = await listen(page);
process.stdout.write(`PORT=${apiServer.address().port} PAGE_PORT=${pageServer.address().port}\n`);
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
