// A Team Foundation Server stand-in for the TFS tests, on 127.0.0.1 only.
//
//   node mock-tfs.mjs CONFIG.json LOG.jsonl
//
// Prints "PORT=<n>" once it listens. CONFIG is read again on every request, so a test may
// change the server while it runs. Every request is appended to LOG as one JSON line
// {"method","path","headers","body"} (path with its query, header names lower-case) before it
// is answered. CONFIG keys (all optional):
//
//   "routes": [{"match": TEXT, "method": M, "status": N, "body": TEXT|VALUE, "delayMs": N,
//               "hang": true}]   checked first, in order: a request whose path (with query)
//               contains TEXT (and has method M when given) gets this answer; "hang" accepts
//               and never answers
//   "headers": {NAME: VALUE}     added to every answer (correlation headers)
//   "connectionData": {PREFIX: STATUS}  the status of GET PREFIX/_apis/connectionData for the
//               path before it ("" for the bare root); other prefixes get "connectionDataDefault"
//               (200)
//   "collections": {"status": N, "names": [..]}   GET .../_apis/projectCollections (default 404)
//   "admin": {"status": N, "body": TEXT}          GET .../_admin (default 404)
//   "projects": {COLLECTION: {"status": N, "projects": [{"id","name"}], "raw": VALUE}}
//               GET .../COLLECTION/_apis/projects (the collection percent-decoded; default 404)
//   "wiql": {"status": N, "ids": [..], "raw": VALUE}  POST .../_apis/wit/wiql (default no ids)
//   "workItems": {ID: WORKITEM}  GET .../_apis/wit/workitems/ID, and the list form
//               .../_apis/wit/workitems?ids=..&fields=..[&errorPolicy=Omit]: the items in the
//               order of `ids`, each with only the asked fields; a missing id is left out with
//               errorPolicy=Omit and answers 404 without it
//   "listStatus": {IDS: STATUS}  the list request whose ids parameter is exactly IDS answers
//               STATUS (a failing chunk)
import { createServer } from 'node:http';
import { readFileSync, appendFileSync } from 'node:fs';

const [configPath, logPath] = process.argv.slice(2);
if (!configPath || !logPath) {
  process.stderr.write('usage: mock-tfs.mjs CONFIG.json LOG.jsonl\n');
  process.exit(2);
}

function config() {
  try {
    return JSON.parse(readFileSync(configPath, 'utf8'));
  } catch {
    return {};
  }
}

function send(res, cfg, status, body) {
  const text = typeof body === 'string' ? body : JSON.stringify(body ?? {});
  const headers = { 'content-type': typeof body === 'string' ? 'text/html; charset=utf-8' : 'application/json' };
  for (const [k, v] of Object.entries(cfg.headers ?? {})) headers[k] = v;
  res.writeHead(status, headers);
  res.end(text);
}

function pickFields(item, fields) {
  if (!fields) return item;
  const wanted = new Set(fields.split(','));
  const out = { ...item, fields: {} };
  for (const [k, v] of Object.entries(item.fields ?? {})) if (wanted.has(k)) out.fields[k] = v;
  return out;
}

function answer(req, res, body) {
  const cfg = config();
  const url = new URL(req.url, 'http://127.0.0.1');
  const path = url.pathname;
  const full = req.url;
  for (const route of cfg.routes ?? []) {
    if (!full.includes(route.match)) continue;
    if (route.method && route.method !== req.method) continue;
    if (route.hang) return;
    const reply = () => send(res, cfg, route.status ?? 200, route.body ?? {});
    if (route.delayMs) setTimeout(reply, route.delayMs);
    else reply();
    return;
  }
  let at = path.indexOf('/_apis/connectionData');
  if (at >= 0) {
    const prefix = path.slice(0, at);
    const status = (cfg.connectionData ?? {})[prefix] ?? cfg.connectionDataDefault ?? 200;
    return send(res, cfg, status, { authenticatedUser: { providerDisplayName: 'mock' } });
  }
  if (path.endsWith('/_apis/projectCollections')) {
    const c = cfg.collections ?? { status: 404 };
    return send(res, cfg, c.status ?? 200, c.raw ?? { count: (c.names ?? []).length, value: (c.names ?? []).map((name) => ({ name })) });
  }
  if (path.endsWith('/_admin')) {
    const a = cfg.admin ?? { status: 404, body: 'not found' };
    return send(res, cfg, a.status ?? 200, a.body ?? '');
  }
  const projects = path.match(/\/([^/]+)\/_apis\/projects$/);
  if (projects) {
    const entry = (cfg.projects ?? {})[decodeURIComponent(projects[1])];
    if (!entry) return send(res, cfg, 404, { message: 'collection not found' });
    return send(res, cfg, entry.status ?? 200, entry.raw ?? { value: entry.projects ?? [] });
  }
  if (path.endsWith('/_apis/wit/wiql') && req.method === 'POST') {
    const w = cfg.wiql ?? {};
    return send(res, cfg, w.status ?? 200, w.raw ?? { workItems: (w.ids ?? []).map((id) => ({ id, url: `http://tfs/_apis/wit/workItems/${id}` })) });
  }
  const single = path.match(/\/_apis\/wit\/workitems\/(\d+)$/);
  if (single) {
    const item = (cfg.workItems ?? {})[single[1]];
    if (!item) return send(res, cfg, 404, { message: 'work item not found' });
    return send(res, cfg, 200, item);
  }
  if (path.endsWith('/_apis/wit/workitems')) {
    const ids = url.searchParams.get('ids') ?? '';
    const forced = (cfg.listStatus ?? {})[ids];
    if (forced) return send(res, cfg, forced, { message: 'scripted failure' });
    const omit = url.searchParams.get('errorPolicy') === 'Omit';
    const value = [];
    for (const id of ids.split(',').filter(Boolean)) {
      const item = (cfg.workItems ?? {})[id];
      if (!item) {
        if (omit) continue;
        return send(res, cfg, 404, { message: `work item ${id} not found` });
      }
      value.push(pickFields(item, url.searchParams.get('fields')));
    }
    return send(res, cfg, 200, { count: value.length, value });
  }
  send(res, cfg, 404, { message: 'unknown path' });
}

const server = createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    appendFileSync(logPath, JSON.stringify({ method: req.method, path: req.url, headers: req.headers, body }) + '\n');
    answer(req, res, body);
  });
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT=${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
