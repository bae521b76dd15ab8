// An announcement source for the announcement tests, on 127.0.0.1 only.
//
//   node mock-announcement-server.mjs CONFIG.json
//
// Prints "PORT=<n>" on its first output line once it listens. CONFIG is read again on every
// request, so a test may change what a source answers while the server runs:
//   {"sources": {"/path": SOURCE, ...}}
// A SOURCE answers GET /path?limit=L&offset=O with its page O / L:
//   "etag": "\"v1\""        the list's entity tag, sent with every page; a request whose
//                           If-None-Match equals it gets 304 (with the tag, unless
//                           "bare304": true); a request whose If-Match differs gets 412
//   "etag304": "\"x\""      the tag a 304 carries instead
//   "pages": [PAGE, ...]    the pages in order
//   "generate": {"pages": N, "perPage": K, "lastHasMore": false}
//                           N pages of K valid announcements ("g<page>-<i>")
// A PAGE is
//   {"items": [ANNOUNCEMENT...], "hasMore": bool, "success": true}   the JSON answer
//   "status": N             that status instead (302 carries a Location)
//   "raw": "text"           this body as it stands
//   "etags": ["\"a\"", ...] these ETag headers instead of the source's tag
//   "delayMs": N            wait before answering
//   "padBytes": N           a body of N bytes (a valid answer padded with blanks)
// Unknown paths and pages past the list get 404. Every request is appended to
// CONFIG.requests.jsonl as {"url", "headers"} before it is answered; GET /__requests answers
// the same list. Closing standard input ends the server.
import { createServer } from 'node:http';
import { appendFileSync, readFileSync } from 'node:fs';

const configPath = process.argv[2];
if (!configPath) {
  process.stderr.write('usage: mock-announcement-server.mjs CONFIG.json\n');
  process.exit(2);
}
const requests = [];

function sources() {
  try {
    return JSON.parse(readFileSync(configPath, 'utf8')).sources ?? {};
  } catch (e) {
    process.stderr.write(`config unreadable: ${e.message}\n`);
    return {};
  }
}

function announcement(id) {
  return { id, title: `公告 ${id}`, body: '正文', publishedAt: '2026-01-01T00:00:00Z', expiresAt: null, visibility: 'public' };
}

function pageOf(source, index) {
  if (source.generate) {
    const { pages, perPage, lastHasMore = false } = source.generate;
    if (index >= pages) return null;
    const items = [];
    for (let i = 0; i < perPage; i++) items.push(announcement(`g${index}-${i}`));
    return { items, hasMore: index < pages - 1 || lastHasMore };
  }
  return source.pages?.[index] ?? null;
}

const server = createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname === '/__requests') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(requests));
    return;
  }
  const record = { url: req.url, headers: req.headers };
  requests.push(record);
  appendFileSync(`${configPath}.requests.jsonl`, `${JSON.stringify(record)}\n`);
  const source = sources()[url.pathname];
  if (!source) {
    res.writeHead(404);
    res.end('no such source');
    return;
  }
  const limit = Number(url.searchParams.get('limit') ?? 50);
  const offset = Number(url.searchParams.get('offset') ?? 0);
  const index = Math.floor(offset / Math.max(limit, 1));
  const answer = () => {
    if (source.etag && req.headers['if-none-match'] === source.etag) {
      const tag = source.etag304 ?? source.etag;
      res.writeHead(304, source.bare304 ? {} : { etag: tag });
      res.end();
      return;
    }
    if (req.headers['if-match'] !== undefined && req.headers['if-match'] !== source.etag) {
      res.writeHead(412);
      res.end();
      return;
    }
    const page = pageOf(source, index);
    if (!page) {
      res.writeHead(404);
      res.end();
      return;
    }
    const headers = [['content-type', 'application/json']];
    for (const tag of page.etags ?? (source.etag ? [source.etag] : [])) headers.push(['etag', tag]);
    if (page.status === 302) headers.push(['location', 'https://example.invalid/elsewhere']);
    let body = page.raw ?? JSON.stringify({ success: page.success ?? true, data: page.items ?? [], page: { hasMore: page.hasMore ?? false } });
    if (page.padBytes) body = body + ' '.repeat(Math.max(page.padBytes - Buffer.byteLength(body), 0));
    // Several ETag headers are sent as they are, not joined into one.
    res.writeHead(page.status ?? 200, headers.flat());
    res.end(body);
  };
  const page = source.generate ? null : source.pages?.[index];
  if (page?.delayMs) setTimeout(answer, page.delayMs);
  else answer();
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT=${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
