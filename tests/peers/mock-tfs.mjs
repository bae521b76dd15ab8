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
//   "git": {PROJECT: {REPO: GITREPO}}  the git REST of .../PROJECT/_apis/git/repositories:
//               GET .../repositories lists the project's repositories ({"value":[{"id","name",
//               "defaultBranch","project":{"name"}}]}, plus GITREPO's "description" and "remoteUrl"
//               when given; "repositoriesStatus": {PROJECT: N} fails it);
//               GET .../REPO/commits answers GITREPO.commits[BRANCH] for the branch of
//               searchCriteria.itemVersion.version ("" without one), each an array of commit
//               ids ({"value":[{"commitId",...}]}) or {"status": N, "body": TEXT};
//               GET .../REPO/items with $format=zip streams the file GITREPO.zip, or a zip of
//               the folder GITREPO.zipDir made on the spot (stored entries), (or answers
//               GITREPO.zipStatus), in chunks of GITREPO.chunkBytes every GITREPO.chunkDelayMs
//               when given; GET .../REPO/items?path=P answers GITREPO.items[P]:
//               {"json": VALUE} for $format=json, {"text": TEXT} as plain text, {"status": N}
import { createServer } from 'node:http';
import { readFileSync, appendFileSync, statSync, createReadStream, readdirSync } from 'node:fs';
import { join } from 'node:path';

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

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A zip of every file below `dir` (stored, names relative with "/").
function zipFolder(dir) {
  const files = [];
  const walk = (rel) => {
    for (const name of readdirSync(join(dir, rel)).sort()) {
      const p = rel ? `${rel}/${name}` : name;
      if (statSync(join(dir, p)).isDirectory()) walk(p);
      else files.push([p, readFileSync(join(dir, p))]);
    }
  };
  walk('');
  const parts = [];
  const central = [];
  let offset = 0;
  for (const [name, body] of files) {
    const n = Buffer.from(name, 'utf8');
    const crc = crc32(body);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(body.length, 18);
    local.writeUInt32LE(body.length, 22);
    local.writeUInt16LE(n.length, 26);
    parts.push(local, n, body);
    const c = Buffer.alloc(46);
    c.writeUInt32LE(0x02014b50, 0);
    c.writeUInt16LE(0x031e, 4);
    c.writeUInt16LE(20, 6);
    c.writeUInt16LE(0x0800, 8);
    c.writeUInt32LE(crc, 16);
    c.writeUInt32LE(body.length, 20);
    c.writeUInt32LE(body.length, 24);
    c.writeUInt16LE(n.length, 28);
    c.writeUInt32LE((0o100644 << 16) >>> 0, 38);
    c.writeUInt32LE(offset, 42);
    central.push(c, n);
    offset += local.length + n.length + body.length;
  }
  const cd = Buffer.concat(central);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(files.length, 8);
  end.writeUInt16LE(files.length, 10);
  end.writeUInt32LE(cd.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...parts, cd, end]);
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
  const repos = path.match(/\/([^/]+)\/_apis\/git\/repositories$/);
  if (repos) {
    const project = decodeURIComponent(repos[1]);
    const forced = (cfg.repositoriesStatus ?? {})[project];
    if (forced) return send(res, cfg, forced, { message: 'scripted failure' });
    const list = Object.entries((cfg.git ?? {})[project] ?? {}).map(([name, r]) => ({
      id: r.id ?? `${project}-${name}`,
      name,
      defaultBranch: r.defaultBranch ?? 'refs/heads/master',
      ...(r.description !== undefined ? { description: r.description } : {}),
      ...(r.remoteUrl !== undefined ? { remoteUrl: r.remoteUrl } : {}),
      project: { name: project },
    }));
    return send(res, cfg, 200, { count: list.length, value: list });
  }
  const git = path.match(/\/([^/]+)\/_apis\/git\/repositories\/([^/]+)\/(commits|items)$/);
  if (git) {
    const projectRepos = ((cfg.git ?? {})[decodeURIComponent(git[1])]) ?? {};
    const wanted = decodeURIComponent(git[2]);
    // A repository is reached by its name or by its id, as on the real server.
    const repo = projectRepos[wanted] ?? Object.values(projectRepos).find((r) => r.id === wanted);
    if (!repo) return send(res, cfg, 404, { message: 'repository not found' });
    if (git[3] === 'commits') {
      const branch = url.searchParams.get('searchCriteria.itemVersion.version') ?? '';
      const commits = (repo.commits ?? {})[branch];
      if (commits === undefined) return send(res, cfg, 404, { message: 'branch not found' });
      if (!Array.isArray(commits)) return send(res, cfg, commits.status ?? 500, commits.body ?? '');
      return send(res, cfg, 200, { count: commits.length, value: commits.map((commitId) => ({ commitId, comment: 'c' })) });
    }
    if (url.searchParams.get('$format') === 'zip') {
      if (repo.zipStatus) return send(res, cfg, repo.zipStatus, { message: 'scripted failure' });
      if (repo.zipHang) return;
      if (repo.zipDir) {
        const made = zipFolder(repo.zipDir);
        res.writeHead(200, { 'content-type': 'application/zip', 'content-length': String(made.length) });
        return res.end(made);
      }
      const size = statSync(repo.zip).size;
      res.writeHead(200, { 'content-type': 'application/zip', 'content-length': String(size) });
      if (!repo.chunkBytes) return createReadStream(repo.zip).pipe(res);
      const bytes = readFileSync(repo.zip);
      let at = 0;
      const next = () => {
        if (at >= bytes.length) return res.end();
        res.write(bytes.subarray(at, at + repo.chunkBytes));
        at += repo.chunkBytes;
        setTimeout(next, repo.chunkDelayMs ?? 0);
      };
      return next();
    }
    const item = (repo.items ?? {})[url.searchParams.get('path') ?? ''];
    if (!item) return send(res, cfg, 404, { message: 'item not found' });
    if (item.status) return send(res, cfg, item.status, { message: 'scripted failure' });
    if (url.searchParams.get('$format') === 'json' && item.json !== undefined) return send(res, cfg, 200, item.json);
    res.writeHead(200, { 'content-type': 'text/plain; charset=utf-8' });
    return res.end(item.text ?? '');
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
