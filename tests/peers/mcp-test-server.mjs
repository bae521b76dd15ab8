// An MCP server for the tests, on the official SDK where the behaviour is the SDK's own and on
// plain lines or plain HTTP where a test needs a server the SDK would never be.
//
//   node mcp-test-server.mjs [--mode stdio] [--stderr TEXT]
//                                                      SDK server over standard I/O, tool `echo`;
//                                                      TEXT written to stderr as it starts
//   node mcp-test-server.mjs --mode exit --code N --stderr TEXT [--after MS]
//                                                      writes TEXT to stderr, exits with N
//   node mcp-test-server.mjs --mode silent [--pid-file F] [--child]
//                                                      reads, never answers (a stalled server);
//                                                      --child starts a detached grandchild first
//   node mcp-test-server.mjs --mode lines --reply JSON [--reply JSON ...] [--then exit|stay]
//                                                      answers `initialize` with the given lines
//   node mcp-test-server.mjs --mode http [--record F]  HTTP on 127.0.0.1 (routes below); prints
//                                                      "PORT=P" when ready, ends when stdin closes
//
// Every mode but http may add --pid-file F (its pid, and a started child's, one per line); the
// exit, silent and lines modes --record F (every line read from standard input, as JSON texts).
//
// HTTP routes (port P; Q is a second listener, "another origin", that only records):
//   /json           Streamable HTTP, JSON answers (SDK, stateless)
//   /stream         Streamable HTTP, event-stream answers (SDK, stateless)
//   /sse, /messages legacy HTTP with SSE (SDK): POST /sse is 405, GET /sse announces /messages
//   /status/N       every request answered with status N
//   /rpc-error      POST answers {"jsonrpc":"2.0","id":1,"error":{"code":-32600}} (no message)
//   /rpc-error-msg  the same with "message":"bad request"
//   /stream-ends    POST answers an event stream with a notification and then ends
//   /bad-utf8       POST answers an event stream whose event holds invalid UTF-8
//   /not-sse        POST 404, GET answers application/json
//   /no-endpoint    POST 405, GET answers an event stream that ends without an endpoint
//   /endpoint-500   POST 405, GET announces /endpoint-500/post, which answers 500
//   /endpoint-bad   POST 405, GET announces "http://[::1" (not a URL)
//   /other-origin   POST 405, GET announces http://127.0.0.1:Q/messages
//   /stall          POST never answers
//   /legacy-inline  POST 405, GET announces /legacy-inline/post?token=1, which answers the
//                   response in its own JSON body
//   /mixed-case     POST answers an event stream typed "Text/Event-Stream; charset=UTF-8";
//                   GET (after a 405 for ?refuse) answers the same type
// Every request is recorded as {"listener": "main"|"other", "method", "path", "headers"} when
// --record is given.
import { spawn } from 'node:child_process';
import { appendFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createInterface } from 'node:readline';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { SSEServerTransport } from '@modelcontextprotocol/sdk/server/sse.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { z } from 'zod';

function options(argv) {
  const out = { mode: 'stdio', reply: [] };
  for (let i = 0; i < argv.length; i++) {
    const key = argv[i].replace(/^--/, '');
    if (key === 'child') { out.child = true; continue; }
    const value = argv[++i];
    if (key === 'reply') out.reply.push(value);
    else out[key] = value;
  }
  return out;
}

const opt = options(process.argv.slice(2));

function record(entry) {
  if (opt.record) appendFileSync(opt.record, JSON.stringify(entry) + '\n');
}

function notePids(pids) {
  if (opt['pid-file']) writeFileSync(opt['pid-file'], pids.join('\n') + '\n');
}

function mcpServer() {
  const server = new McpServer({ name: 'corvane-mcp-test', version: '1.0.0' });
  server.tool('echo', 'Answers the given text back.', { text: z.string() }, async ({ text }) => ({
    content: [{ type: 'text', text: `echo: ${text}` }],
  }));
  // A result that is a JSON document, as many MCP tools answer.
  server.tool('status', 'Answers a JSON status of the given project.', { project: z.string() }, async ({ project }) => ({
    content: [{ type: 'text', text: JSON.stringify({ project, files: 2, names: ['README.md', 'src/app.ts'], clean: true }) }],
  }));
  return server;
}

function readLines(onLine) {
  const rl = createInterface({ input: process.stdin });
  rl.on('line', (line) => {
    record(line);
    onLine(line);
  });
  return rl;
}

async function stdioMode() {
  notePids([process.pid]);
  // A server that complains on its standard error as it starts (what an agent may pass on).
  if (opt.stderr) process.stderr.write(opt.stderr + '\n');
  await mcpServer().connect(new StdioServerTransport());
}

function exitMode() {
  notePids([process.pid]);
  const code = Number(opt.code ?? 1);
  const finish = () => {
    if (opt.stderr) process.stderr.write(opt.stderr + '\n', () => process.exit(code));
    else process.exit(code);
  };
  if (opt.after) {
    readLines(() => {});
    setTimeout(finish, Number(opt.after));
  } else {
    finish();
  }
}

function silentMode() {
  const pids = [process.pid];
  if (opt.child) {
    // A grandchild in a session of its own, as a daemonising server leaves behind.
    const child = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], {
      detached: true,
      stdio: 'ignore',
    });
    pids.push(child.pid);
  }
  notePids(pids);
  // SIGTERM is ignored: only the group's kill ends this server.
  process.on('SIGTERM', () => {});
  readLines(() => {});
  setInterval(() => {}, 1000);
}

function linesMode() {
  notePids([process.pid]);
  if (opt.record) {
    // A recording server reads its input to the end before it goes, so that every line the
    // client wrote before closing it is recorded even when a termination follows at once.
    process.on('SIGTERM', () => {});
    process.stdin.on('end', () => process.exit(0));
  }
  readLines((line) => {
    let message;
    try { message = JSON.parse(line); } catch { return; }
    if (message.method !== 'initialize') return;
    for (const reply of opt.reply) process.stdout.write(reply + '\n');
    if (opt.then === 'exit') process.stdout.end(() => process.exit(0));
  });
}

// ---- HTTP ------------------------------------------------------------------------------------

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

function answerEvents(res, events, { end = true, type = 'text/event-stream' } = {}) {
  res.writeHead(200, { 'content-type': type, 'cache-control': 'no-cache' });
  for (const e of events) res.write(e);
  if (end) res.end();
}

const initializeResult = (id) => ({
  jsonrpc: '2.0',
  id,
  result: {
    protocolVersion: '2025-03-26',
    capabilities: {},
    serverInfo: { name: 'corvane-mcp-test', version: '1.0.0' },
  },
});

async function httpMode() {
  const legacy = new Map();  // sessionId -> SSEServerTransport
  let otherPort = 0;
  let port = 0;

  const announce = (res, endpoint, { type = 'text/event-stream' } = {}) => {
    answerEvents(res, [`event: endpoint\ndata: ${endpoint}\n\n`], { end: false, type });
  };

  async function streamable(req, res, json) {
    const server = mcpServer();
    const transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: undefined,
      enableJsonResponse: json,
    });
    res.on('close', () => { transport.close(); server.close(); });
    await server.connect(transport);
    await transport.handleRequest(req, res, JSON.parse(await readBody(req)));
  }

  async function route(req, res) {
    const url = new URL(req.url, `http://127.0.0.1:${port}`);
    const path = url.pathname;
    const post = req.method === 'POST';
    if (path === '/json' || path === '/stream') {
      if (!post) { res.writeHead(405).end(); return; }
      await streamable(req, res, path === '/json');
      return;
    }
    if (path === '/sse') {
      if (post) { res.writeHead(405).end(); return; }
      const transport = new SSEServerTransport('/messages', res);
      legacy.set(transport.sessionId, transport);
      res.on('close', () => legacy.delete(transport.sessionId));
      await mcpServer().connect(transport);
      return;
    }
    if (path === '/messages') {
      const transport = legacy.get(url.searchParams.get('sessionId'));
      if (!transport) { res.writeHead(404).end(); return; }
      await transport.handlePostMessage(req, res);
      return;
    }
    const status = /^\/status\/(\d+)$/.exec(path);
    if (status) { res.writeHead(Number(status[1])).end('refused'); return; }
    if (path === '/rpc-error' || path === '/rpc-error-msg') {
      const error = path === '/rpc-error' ? { code: -32600 } : { code: -32600, message: 'bad request' };
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ jsonrpc: '2.0', id: 1, error }));
      return;
    }
    if (path === '/stream-ends') {
      answerEvents(res, ['event: message\ndata: {"jsonrpc":"2.0","method":"notifications/message"}\n\n']);
      return;
    }
    if (path === '/bad-utf8') {
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      res.end(Buffer.concat([Buffer.from('data: '), Buffer.from([0xff, 0xfe]), Buffer.from('\n\n')]));
      return;
    }
    if (path === '/not-sse') {
      if (post) { res.writeHead(404).end(); return; }
      res.writeHead(200, { 'content-type': 'application/json' }).end('{}');
      return;
    }
    if (path === '/no-endpoint') {
      if (post) { res.writeHead(405).end(); return; }
      answerEvents(res, [': comment only\n\n']);
      return;
    }
    if (path === '/endpoint-500' || path === '/endpoint-bad' || path === '/other-origin') {
      if (post) { res.writeHead(405).end(); return; }
      const endpoint = { '/endpoint-500': '/endpoint-500/post', '/endpoint-bad': 'http://[::1',
        '/other-origin': `http://127.0.0.1:${otherPort}/messages` }[path];
      announce(res, endpoint);
      return;
    }
    if (path === '/endpoint-500/post') { res.writeHead(500).end(); return; }
    if (path === '/legacy-inline') {
      if (post) { res.writeHead(405).end(); return; }
      announce(res, '/legacy-inline/post?token=1', { type: 'text/event-stream; charset=utf-8' });
      return;
    }
    if (path === '/mixed-case') {
      const type = 'Text/Event-Stream; charset=UTF-8';
      if (post && url.searchParams.has('refuse')) { res.writeHead(405).end(); return; }
      if (post) {
        await readBody(req);
        answerEvents(res, [`event: message\ndata: ${JSON.stringify(initializeResult(1))}\n\n`], { type });
        return;
      }
      announce(res, '/legacy-inline/post', { type });
      return;
    }
    if (path === '/legacy-inline/post') {
      await readBody(req);
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(initializeResult(1)));
      return;
    }
    if (path === '/stall') return;  // never answered
    res.writeHead(404).end();
  }

  const listen = (server) => new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
  const main = createServer((req, res) => {
    record({ listener: 'main', method: req.method, path: req.url, headers: req.headers });
    route(req, res).catch((e) => {
      if (!res.headersSent) res.writeHead(500);
      res.end(String(e));
    });
  });
  const other = createServer((req, res) => {
    record({ listener: 'other', method: req.method, path: req.url, headers: req.headers });
    res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(initializeResult(1)));
  });
  port = await listen(main);
  otherPort = await listen(other);
  process.stdout.write(`PORT=${port}\n`);
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}

const modes = { stdio: stdioMode, exit: exitMode, silent: silentMode, lines: linesMode, http: httpMode };
if (!modes[opt.mode]) {
  process.stderr.write(`unknown mode ${opt.mode}\n`);
  process.exit(2);
}
await modes[opt.mode]();
