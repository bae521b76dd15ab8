// A mock model API on 127.0.0.1: the endpoint tests' lists and probes, and the Anthropic
// Messages API as a real agent uses it (streamed turns scripted by the prompt's text).
//
//   node mock-model-api.mjs [--key KEY] [--turns FILE]
//
// Prints "PORT=<n>" on its first output line once it listens; exits when standard input ends.
// The turn script language is described in tests/peers/README.md.
//
// Default behaviour (KEY defaults to "test-key"):
//   GET  /v1/models             with "x-api-key: KEY": Anthropic-style list
//                               with "Authorization: Bearer KEY": OpenAI-style list
//                               otherwise 401
//   POST /v1/messages           needs x-api-key KEY and anthropic-version 2023-06-01, else 401;
//                               a request with "stream": true is answered as a streamed turn
//                               (the scripted turn its prompt picks, else the text "ok")
//   POST /v1/messages/count_tokens  needs the key; answers {"input_tokens": <body length / 4>}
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
//   POST /__turns [TURN...]   adds scripted turns (see README.md); earlier ones keep matching first
//   POST /__key {"key": K}    from now on only K is taken (the earlier key gets 401s)
//   POST /__reset            forget scripts, turns and recorded requests
//   GET  /__requests         every request so far: [{method, path, headers, body, turn, reply}]
//   GET  /__hold?release=ID  ends the hold named ID (a reply with "holdUntil": ID waits for it)
// Control paths are not recorded.
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';

const args = process.argv.slice(2);
const argValue = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
// The key it takes; POST /__key replaces it (a key the provider revoked or rotated).
let KEY = argValue('--key') ?? 'test-key';
const turnsFile = argValue('--turns');

let scripts = {};
let requests = [];
let turns = turnsFile ? JSON.parse(readFileSync(turnsFile, 'utf8')) : [];
// Released holds, and the answers waiting on holds not yet released.
const released = new Set();
const waiting = new Map();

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

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function waitForHold(id) {
  if (released.has(id)) return Promise.resolve();
  return new Promise((resolve) => {
    const list = waiting.get(id) ?? [];
    list.push(resolve);
    waiting.set(id, list);
  });
}

// ---- streamed turns ---------------------------------------------------------------------------

/** The text blocks of a message's content (a string or a list of blocks), tool results left out. */
function textBlocks(content) {
  if (typeof content === 'string') return [content];
  if (!Array.isArray(content)) return [];
  return content.filter((b) => b && b.type === 'text').map((b) => b.text);
}

/**
 * The prompt a request answers (the last user message that holds text of its own, not only tool
 * results): its text blocks and how many model answers of that turn came before this one. One
 * user message may hold several prompts: the agent puts a prompt whose turn failed before the
 * model answered and the next prompt (or an input steered in before the answer) into one message.
 */
function promptOf(body) {
  const messages = Array.isArray(body.messages) ? body.messages : [];
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.role !== 'user') continue;
    const blocks = Array.isArray(m.content) ? m.content : [];
    const onlyResults = blocks.length > 0 && blocks.every((b) => b.type === 'tool_result');
    if (onlyResults) continue;
    const step = messages.slice(i + 1).filter((x) => x.role === 'assistant').length;
    const texts = textBlocks(m.content);
    return { text: texts.join('\n'), texts, step };
  }
  return { text: '', texts: [], step: 0 };
}

/** Whether the request is the agent's main conversation (it offers tools), not a side request. */
function isMainRequest(body) {
  return Array.isArray(body.tools) && body.tools.length > 0;
}

/** A block that is only the agent's own reminder, no prompt of the user's. */
const isReminder = (text) => /^\s*<system-reminder>[\s\S]*<\/system-reminder>\s*$/.test(text);

/**
 * The turn of a request: the latest prompt of the message that a turn names (its blocks from the
 * last, the agent's reminders passed over; in each, the first turn that matches), else the first
 * turn whose text is anywhere in the message.
 */
function turnFor(body) {
  const prompt = promptOf(body);
  const main = isMainRequest(body);
  const pick = (text) => {
    for (let n = 0; n < turns.length; n++) {
      const t = turns[n];
      if ((t.side ?? false) === main) continue;
      if (t.when !== undefined && !text.includes(t.when)) continue;
      const replies = t.replies ?? [];
      if (replies.length === 0) continue;
      return { index: n, step: prompt.step, reply: replies[Math.min(prompt.step, replies.length - 1)] };
    }
    return null;
  };
  const own = prompt.texts.filter((t) => !isReminder(t));
  for (let b = own.length - 1; b >= 0; b--) {
    const hit = pick(own[b]);
    if (hit) return hit;
  }
  return pick(prompt.text) ?? { index: -1, step: prompt.step, reply: { text: 'ok' } };
}

function sse(res, type, data) {
  res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
}

/** Splits text into pieces of about `size` characters (at least one piece). */
function pieces(text, size) {
  if (text.length === 0) return [''];
  const out = [];
  for (let i = 0; i < text.length; i += size) out.push(text.slice(i, i + size));
  return out;
}

/** The content blocks of a reply: its `blocks`, or the short forms `thinking`, `text`, `tool`. */
function replyBlocks(reply) {
  if (Array.isArray(reply.blocks)) return reply.blocks;
  const blocks = [];
  if (reply.thinking !== undefined) blocks.push({ thinking: reply.thinking });
  if (reply.text !== undefined) blocks.push({ text: reply.text });
  if (reply.tool !== undefined) blocks.push({ tool: reply.tool });
  return blocks;
}

let messageCount = 0;

// How many times each reply with `errorTimes` has answered its error, by turn and step.
const errorsAnswered = new Map();

/** The reply to give: one whose error has been answered `errorTimes` times goes on without it. */
function failedEnough(picked) {
  const { reply } = picked;
  if (!reply.error || reply.errorTimes === undefined) return reply;
  const key = `${picked.index}:${picked.step}`;
  const answered = errorsAnswered.get(key) ?? 0;
  if (answered >= reply.errorTimes) {
    const { error: _error, errorTimes: _times, ...rest } = reply;
    return rest;
  }
  errorsAnswered.set(key, answered + 1);
  return reply;
}

async function streamReply(req, res, body, reply) {
  // A client that gave up (a cancelled turn, a killed agent) ends every wait.
  const gone = new Promise((resolve) => res.on('close', resolve));
  const hold = (id) => Promise.race([waitForHold(String(id)), gone]);
  if (reply.holdUntil !== undefined) await hold(reply.holdUntil);
  if (reply.delayMs) await Promise.race([sleep(reply.delayMs), gone]);
  if (res.destroyed) return;
  if (reply.error) {
    const e = reply.error;
    const status = e.status ?? 500;
    const type = e.type ?? { 400: 'invalid_request_error', 401: 'authentication_error', 429: 'rate_limit_error', 529: 'overloaded_error' }[status] ?? 'api_error';
    const headers = {};
    if (e.retryAfter !== undefined) headers['retry-after'] = String(e.retryAfter);
    // As the real API: a client error says it is not worth a retry (the agent's client
    // retries on its own otherwise, 401 included, for minutes).
    const retry = e.shouldRetry ?? (status >= 400 && status < 429 ? false : undefined);
    if (retry !== undefined) headers['x-should-retry'] = String(retry);
    return send(res, status, { type: 'error', error: { type, message: e.message ?? `mock ${status}` } }, headers);
  }
  const chunkDelay = reply.chunkDelayMs ?? 0;
  const chunkSize = reply.chunkSize ?? 16;
  const blocks = replyBlocks(reply);
  const id = `msg_mock_${++messageCount}`;
  const model = body.model ?? 'claude-sonnet-4-6';
  const usage = { input_tokens: 10, output_tokens: 1, cache_creation_input_tokens: 0, cache_read_input_tokens: 0, ...(reply.usage ?? {}) };
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', 'request-id': `req_mock_${messageCount}` });
  sse(res, 'message_start', {
    message: { id, type: 'message', role: 'assistant', model, content: [], stop_reason: null, stop_sequence: null, usage },
  });
  let hasTool = false;
  let outputTokens = 0;
  let index = -1;
  for (const b of blocks) {
    if (res.destroyed) return;
    if (b.hold !== undefined) {
      await hold(b.hold);
      continue;
    }
    index++;
    if (b.thinking !== undefined) {
      sse(res, 'content_block_start', { index, content_block: { type: 'thinking', thinking: '', signature: '' } });
      for (const p of pieces(b.thinking, chunkSize)) {
        sse(res, 'content_block_delta', { index, delta: { type: 'thinking_delta', thinking: p } });
        if (chunkDelay) await sleep(chunkDelay);
      }
      sse(res, 'content_block_delta', { index, delta: { type: 'signature_delta', signature: b.signature ?? 'mock-signature' } });
      outputTokens += Math.ceil(b.thinking.length / 4);
    } else if (b.tool !== undefined) {
      hasTool = true;
      const toolId = b.tool.id ?? `toolu_mock_${messageCount}_${index}`;
      sse(res, 'content_block_start', { index, content_block: { type: 'tool_use', id: toolId, name: b.tool.name, input: {} } });
      const json = JSON.stringify(b.tool.input ?? {});
      for (const p of pieces(json, chunkSize)) {
        sse(res, 'content_block_delta', { index, delta: { type: 'input_json_delta', partial_json: p } });
        if (chunkDelay) await sleep(chunkDelay);
      }
      outputTokens += Math.ceil(json.length / 4);
    } else {
      const text = b.text ?? '';
      sse(res, 'content_block_start', { index, content_block: { type: 'text', text: '' } });
      for (const p of pieces(text, chunkSize)) {
        sse(res, 'content_block_delta', { index, delta: { type: 'text_delta', text: p } });
        if (chunkDelay) await sleep(chunkDelay);
      }
      outputTokens += Math.ceil(text.length / 4);
    }
    sse(res, 'content_block_stop', { index });
  }
  const stopReason = reply.stopReason ?? (hasTool ? 'tool_use' : 'end_turn');
  sse(res, 'message_delta', {
    delta: { stop_reason: stopReason, stop_sequence: null },
    usage: { output_tokens: reply.usage?.output_tokens ?? Math.max(1, outputTokens) },
  });
  sse(res, 'message_stop', {});
  res.end();
}

/** A non-streamed answer of a turn's reply (an agent's side request without streaming). */
function wholeReply(res, body, reply) {
  if (reply.error) return streamReply(null, res, body, reply);
  const content = replyBlocks(reply).filter((b) => b.hold === undefined).map((b, i) => {
    if (b.thinking !== undefined) return { type: 'thinking', thinking: b.thinking, signature: b.signature ?? 'mock-signature' };
    if (b.tool !== undefined) return { type: 'tool_use', id: b.tool.id ?? `toolu_mock_${i}`, name: b.tool.name, input: b.tool.input ?? {} };
    return { type: 'text', text: b.text ?? '' };
  });
  const hasTool = content.some((b) => b.type === 'tool_use');
  return send(res, 200, {
    id: `msg_mock_${++messageCount}`, type: 'message', role: 'assistant', model: body.model ?? 'claude-sonnet-4-6',
    content, stop_reason: reply.stopReason ?? (hasTool ? 'tool_use' : 'end_turn'), stop_sequence: null,
    usage: { input_tokens: 10, output_tokens: 5, ...(reply.usage ?? {}) },
  });
}

function defaultAnswer(req, res, path, open, bodyText, record) {
  if (req.method === 'GET' && path.endsWith('/v1/models')) {
    if (hasBearerKey(req)) return send(res, 200, openaiList);
    if (hasAnthropicKey(req) || open) return send(res, 200, anthropicList);
    return send(res, 401, { error: { type: 'authentication_error', message: 'invalid x-api-key' } });
  }
  // As the real API, a wrong key is no reason to try again (the agent retries for minutes otherwise).
  const refuseKey = () => send(res, 401, { type: 'error', error: { type: 'authentication_error', message: 'invalid x-api-key' } }, { 'x-should-retry': 'false' });
  if (req.method === 'POST' && path.endsWith('/v1/messages/count_tokens')) {
    if (!hasAnthropicKey(req)) return refuseKey();
    return send(res, 200, { input_tokens: Math.max(1, Math.ceil(bodyText.length / 4)) });
  }
  if (req.method === 'POST' && path.endsWith('/v1/messages')) {
    if (!hasAnthropicKey(req)) return refuseKey();
    let body = null;
    try { body = JSON.parse(bodyText); } catch { /* the plain probe below */ }
    if (body && (body.stream === true || Array.isArray(body.tools))) {
      const picked = turnFor(body);
      record.turn = picked.index;
      record.step = picked.step;
      picked.reply = failedEnough(picked);
      return body.stream === true ? streamReply(req, res, body, picked.reply) : wholeReply(res, body, picked.reply);
    }
    if (req.headers['anthropic-version'] === '2023-06-01')
      return send(res, 200, {
        id: 'msg_1', type: 'message', role: 'assistant', model: body?.model ?? 'claude-sonnet-4-6',
        content: [{ type: 'text', text: 'h' }], stop_reason: 'end_turn', stop_sequence: null,
        usage: { input_tokens: 1, output_tokens: 1 },
      });
    return send(res, 401, { error: { type: 'authentication_error' } });
  }
  if (req.method === 'POST' && path.endsWith('/v1/chat/completions')) {
    if (hasBearerKey(req)) return send(res, 200, { id: 'c1', choices: [{ message: { content: 'h' } }] });
    return send(res, 401, { error: { message: 'invalid key' } });
  }
  send(res, 404, { error: 'not found' });
}

const server = createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const path = url.pathname;
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    if (path === '/__script' && req.method === 'POST') {
      try { Object.assign(scripts, JSON.parse(body)); send(res, 200, { ok: true }); }
      catch (e) { send(res, 400, { error: e.message }); }
      return;
    }
    if (path === '/__turns' && req.method === 'POST') {
      try {
        const added = JSON.parse(body);
        if (!Array.isArray(added)) throw new Error('a list of turns is expected');
        turns.push(...added);
        send(res, 200, { ok: true, turns: turns.length });
      } catch (e) { send(res, 400, { error: e.message }); }
      return;
    }
    if (path === '/__key' && req.method === 'POST') {
      try {
        const key = JSON.parse(body).key;
        if (typeof key !== 'string' || key === '') throw new Error('a key is expected');
        KEY = key;
        send(res, 200, { ok: true });
      } catch (e) { send(res, 400, { error: e.message }); }
      return;
    }
    if (path === '/__hold') {
      const id = url.searchParams.get('release') ?? '';
      released.add(id);
      for (const resolve of waiting.get(id) ?? []) resolve();
      waiting.delete(id);
      return send(res, 200, { ok: true });
    }
    if (path === '/__reset') {
      scripts = {};
      requests = [];
      turns = [];
      errorsAnswered.clear();
      released.clear();
      return send(res, 200, { ok: true });
    }
    if (path === '/__requests') return send(res, 200, requests);
    const record = { method: req.method, path, headers: req.headers, body, at: Date.now() };
    requests.push(record);
    const s = scripts[path];
    const answer = () => {
      if (!s) return defaultAnswer(req, res, path, false, body, record);
      if (s.redirect) return send(res, 302, '', { location: s.redirect });
      if (s.body !== undefined) return send(res, s.status ?? 200, s.body);
      if (s.json !== undefined) return send(res, s.status ?? 200, s.json);
      if (s.status) return send(res, s.status, { error: `scripted ${s.status}` });
      return defaultAnswer(req, res, path, !!s.open, body, record);
    };
    const run = async () => {
      try { await answer(); } catch (e) { if (!res.headersSent) send(res, 500, { error: String(e) }); else res.end(); }
    };
    if (s && s.delayMs) setTimeout(run, s.delayMs); else run();
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT=${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
