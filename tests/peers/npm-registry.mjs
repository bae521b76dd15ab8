// A loopback npm registry for the package installs of the tests: it serves each package folder
// given (name and version from its package.json) as a packument and an `npm pack`-style
// tarball (files under "package/"), so npm installs without ever reaching the public registry.
//
//   node npm-registry.mjs LOG.jsonl PACKAGE_DIR...
//
// Prints "PORT=<n>" once it listens; every request is appended to LOG as {"method","path"}.
import { createServer } from 'node:http';
import { readFileSync, readdirSync, statSync, appendFileSync } from 'node:fs';
import { join } from 'node:path';
import { createHash } from 'node:crypto';
import { gzipSync } from 'node:zlib';

const [logPath, ...dirs] = process.argv.slice(2);

function octal(n, width) {
  return n.toString(8).padStart(width - 1, '0') + '\0';
}

function tarHeader(name, size, mode) {
  const h = Buffer.alloc(512, 0);
  h.write(name, 0, 100, 'utf8');
  h.write(octal(mode, 8), 100);
  h.write(octal(0, 8), 108);
  h.write(octal(0, 8), 116);
  h.write(octal(size, 12), 124);
  h.write(octal(Math.floor(Date.UTC(2026, 0, 1) / 1000), 12), 136);
  h.fill(' ', 148, 156);
  h.write('0', 156);
  h.write('ustar\0', 257);
  h.write('00', 263);
  let sum = 0;
  for (const b of h) sum += b;
  h.write(octal(sum, 7) + ' ', 148);
  return h;
}

function packFolder(dir) {
  const parts = [];
  const walk = (rel) => {
    for (const name of readdirSync(join(dir, rel)).sort()) {
      const p = join(rel, name);
      const st = statSync(join(dir, p));
      if (st.isDirectory()) walk(p);
      else {
        const body = readFileSync(join(dir, p));
        parts.push(tarHeader(`package/${p}`, body.length, 0o644), body, Buffer.alloc((512 - (body.length % 512)) % 512));
      }
    }
  };
  walk('');
  parts.push(Buffer.alloc(1024));
  return gzipSync(Buffer.concat(parts));
}

const packages = new Map();
let base = '';
for (const dir of dirs) {
  const manifest = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8'));
  const tarball = packFolder(dir);
  packages.set(manifest.name, { manifest, tarball });
}

function packument(name) {
  const { manifest, tarball } = packages.get(name);
  const file = `${name}-${manifest.version}.tgz`;
  const dist = {
    tarball: `${base}/${name}/-/${file}`,
    shasum: createHash('sha1').update(tarball).digest('hex'),
    integrity: 'sha512-' + createHash('sha512').update(tarball).digest('base64'),
  };
  return {
    _id: name,
    name,
    'dist-tags': { latest: manifest.version },
    versions: { [manifest.version]: { ...manifest, _id: `${name}@${manifest.version}`, dist } },
  };
}

const server = createServer((req, res) => {
  appendFileSync(logPath, JSON.stringify({ method: req.method, path: req.url }) + '\n');
  const path = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname).slice(1);
  const tgz = path.match(/^(.+)\/-\/[^/]+\.tgz$/);
  if (tgz && packages.has(tgz[1])) {
    res.writeHead(200, { 'content-type': 'application/octet-stream' });
    return res.end(packages.get(tgz[1]).tarball);
  }
  if (packages.has(path)) {
    res.writeHead(200, { 'content-type': 'application/json' });
    return res.end(JSON.stringify(packument(path)));
  }
  res.writeHead(404, { 'content-type': 'application/json' });
  res.end(JSON.stringify({ error: 'not found' }));
});
server.listen(0, '127.0.0.1', () => {
  base = `http://127.0.0.1:${server.address().port}`;
  process.stdout.write(`PORT=${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
