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
//   POST /mcp, /mcp-stream         the capability MCP server (official SDK, Streamable HTTP,
//                                  stateless; JSON answers on /mcp, event streams on /mcp-stream)
//                                  with the tool "ld.capability.list"; 401 without
//                                  "Authorization: Bearer ldec_…" or without "X-Project-Id".
// Page origin:
//   GET /sso/...                   the landing page of the sign-on address: shows the query's
//                                  module and links to the trace page with a target (the link
//                                  covers the whole page)
//   GET /trace...                  the trace page
//   anything else                  a plain page
//
// The config file is read again for every request, so a test changes answers between calls.
// With --record, every request is appended as one JSON line {listener, method, path, headers,
// body} (header names lower-case).
import { appendFileSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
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

async function page(req, res) {
  await readBody(req);
  record({ listener: 'page', method: req.method, path: req.url, headers: req.headers, body: '' });
  const url = new URL(req.url, 'http://127.0.0.1');
  let text;
  if (url.pathname.startsWith('/sso')) {
    const signed = (url.searchParams.get('ssoToken') || '').split('.').length === 3;
    text = html('Lumidex 工作台', `<p id="signed">${signed ? '已登录' : '未登录'}</p>` +
      `<p id="module">${escapeHtml(url.searchParams.get('module') || '')}</p>` +
      // The link covers the page, so that a pointer driven from outside finds it anywhere.
      `<a id="trace-link" href="/trace?run=r-1#step-2" target="_blank" style="position:fixed;inset:0;padding-top:12em">全景日志</a>`);
  } else if (url.pathname.startsWith('/trace')) {
    text = html('Lumidex 全景日志', `<p id="run">${escapeHtml(url.searchParams.get('run') || '')}</p>`);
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
const pageServer = await listen(page);
process.stdout.write(`PORT=${apiServer.address().port} PAGE_PORT=${pageServer.address().port}\n`);
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
