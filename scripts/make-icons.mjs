#!/usr/bin/env node
// Draws the Corvane application icon and writes every packaging form of it:
//   resources/icons/<N>x<N>.png for N in 16, 24, 32, 48, 64, 128, 256, and 128x128@2x.png
//   resources/icons/icon.ico   (the seven sizes as PNG images, 16 x 16 first)
//   resources/icons/icon.icns  (the PNG sizes that format knows)
//   src/app_context/default_window_icon.cpp (the 16 x 16 image as plain RGBA bytes)
//
// The icon is a rounded square with a night-blue to teal gradient, a white "C" ring open to the
// right and an amber dot in the opening (a raven's eye). Every size is rendered from the same
// shapes with 8 x 8 supersampling, so small sizes stay smooth. The output is deterministic: run
// it again and nothing changes. Usage: node scripts/make-icons.mjs
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const iconDir = join(root, 'resources', 'icons');
const SIZES = [16, 24, 32, 48, 64, 128, 256];
const SAMPLES = 8;

// ---- drawing ------------------------------------------------------------------------------

const TOP = [0x1d, 0x27, 0x5c];     // night blue
const BOTTOM = [0x17, 0x8a, 0x9a];  // teal
const RING = [0xff, 0xff, 0xff];
const EYE = [0xf4, 0xb9, 0x42];

function insideRoundedSquare(x, y) {
  const m = 0.03, r = 0.22;  // margin and corner radius, in units of the icon size
  const lo = m + r, hi = 1 - m - r;
  const cx = Math.min(Math.max(x, lo), hi);
  const cy = Math.min(Math.max(y, lo), hi);
  if (x < m || x > 1 - m || y < m || y > 1 - m) return false;
  return (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
}

function insideRing(x, y) {
  const dx = x - 0.5, dy = y - 0.5;
  const d = Math.hypot(dx, dy);
  if (d < 0.19 || d > 0.33) return false;
  const angle = Math.atan2(dy, dx) * 180 / Math.PI;  // 0 points right
  return Math.abs(angle) > 42;
}

function insideEye(x, y) {
  return (x - 0.69) ** 2 + (y - 0.5) ** 2 <= 0.075 ** 2;
}

// Straight (not premultiplied) RGBA, rows from the top.
function render(size) {
  const out = Buffer.alloc(size * size * 4);
  const n = SAMPLES * SAMPLES;
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let a = 0, r = 0, g = 0, b = 0;  // premultiplied sums over the samples
      for (let sy = 0; sy < SAMPLES; sy++) {
        for (let sx = 0; sx < SAMPLES; sx++) {
          const x = (px + (sx + 0.5) / SAMPLES) / size;
          const y = (py + (sy + 0.5) / SAMPLES) / size;
          if (!insideRoundedSquare(x, y)) continue;
          let c;
          if (insideEye(x, y)) c = EYE;
          else if (insideRing(x, y)) c = RING;
          else c = TOP.map((t, i) => t + (BOTTOM[i] - t) * y);
          a += 1; r += c[0]; g += c[1]; b += c[2];
        }
      }
      const o = (py * size + px) * 4;
      if (a > 0) {
        out[o] = Math.round(r / a);
        out[o + 1] = Math.round(g / a);
        out[o + 2] = Math.round(b / a);
      }
      out[o + 3] = Math.round((a / n) * 255);
    }
  }
  return out;
}

// ---- PNG ----------------------------------------------------------------------------------

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buf) {
  let c = 0xffffffff;
  for (const byte of buf) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

function png(size, rgba) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8;  // bit depth
  ihdr[9] = 6;  // colour type: RGBA
  const raw = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) {
    raw[y * (size * 4 + 1)] = 0;  // filter: none
    rgba.copy(raw, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// ---- containers ---------------------------------------------------------------------------

function ico(images) {  // images: [{size, data}] in order
  const header = Buffer.alloc(6);
  header.writeUInt16LE(1, 2);  // type: icon
  header.writeUInt16LE(images.length, 4);
  const entries = [];
  let offset = 6 + 16 * images.length;
  for (const { size, data } of images) {
    const e = Buffer.alloc(16);
    e[0] = size >= 256 ? 0 : size;  // 0 means 256
    e[1] = size >= 256 ? 0 : size;
    e.writeUInt16LE(1, 4);   // colour planes
    e.writeUInt16LE(32, 6);  // bits per pixel
    e.writeUInt32LE(data.length, 8);
    e.writeUInt32LE(offset, 12);
    offset += data.length;
    entries.push(e);
  }
  return Buffer.concat([header, ...entries, ...images.map((i) => i.data)]);
}

function icns(bySize) {
  const types = [['icp4', 16], ['icp5', 32], ['icp6', 64], ['ic07', 128], ['ic08', 256]];
  const parts = types.map(([type, size]) => {
    const head = Buffer.alloc(8);
    head.write(type, 0, 'ascii');
    head.writeUInt32BE(8 + bySize[size].length, 4);
    return Buffer.concat([head, bySize[size]]);
  });
  const head = Buffer.alloc(8);
  head.write('icns', 0, 'ascii');
  head.writeUInt32BE(8 + parts.reduce((n, p) => n + p.length, 0), 4);
  return Buffer.concat([head, ...parts]);
}

function cppArray(rgba) {
  const lines = [];
  for (let i = 0; i < rgba.length; i += 16) {
    const row = Array.from(rgba.subarray(i, i + 16), (b) => `0x${b.toString(16).padStart(2, '0')},`);
    lines.push('    ' + row.join(' '));
  }
  return `// Written by scripts/make-icons.mjs with the files of resources/icons; do not edit.
#include "app_context/default_window_icon.h"

namespace corvane::app_context {

const std::array<std::uint8_t, kDefaultWindowIconBytes> kDefaultWindowIconRgba = {
${lines.join('\n')}
};

}  // namespace corvane::app_context
`;
}

// ---- main ---------------------------------------------------------------------------------

mkdirSync(iconDir, { recursive: true });
const pixels = {};
const files = {};
for (const size of SIZES) {
  pixels[size] = render(size);
  files[size] = png(size, pixels[size]);
  writeFileSync(join(iconDir, `${size}x${size}.png`), files[size]);
}
writeFileSync(join(iconDir, '128x128@2x.png'), files[256]);
writeFileSync(join(iconDir, 'icon.ico'), ico(SIZES.map((size) => ({ size, data: files[size] }))));
writeFileSync(join(iconDir, 'icon.icns'), icns(files));
writeFileSync(join(root, 'src', 'app_context', 'default_window_icon.cpp'), cppArray(pixels[16]));
console.log(`wrote ${SIZES.length + 3} icon files and the 16 x 16 constant`);
