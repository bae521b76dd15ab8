// Where the end-to-end runs keep the agent runtime that Corvane provisions (Node and the native
// agent from the manifest's packages), so that a second run on one machine downloads nothing.
//
// The folder is Corvane's own sidecar folder (`<home>/.corvane/sidecars`) moved out of the
// throw-away home: a run links its home's folder to it. Corvane installs each package into a
// private `.incoming-*` folder, renames it into place only when its checksum and unpacking are
// proven, and holds a file lock meanwhile, so a run killed half-way leaves nothing that a later
// run takes for installed.
//
//   CORVANE_E2E_RUNTIME_CACHE  the folder (default $XDG_CACHE_HOME/corvane-e2e-runtime, else
//                              ~/.cache/corvane-e2e-runtime)
import { existsSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const PLATFORM = 'linux-x64';

export function runtimeCacheDir(env = process.env) {
  if (env.CORVANE_E2E_RUNTIME_CACHE) return path.resolve(env.CORVANE_E2E_RUNTIME_CACHE);
  const xdg = env.XDG_CACHE_HOME;
  const base = xdg && path.isAbsolute(xdg) ? xdg : path.join(env.HOME || os.homedir(), '.cache');
  return path.join(base, 'corvane-e2e-runtime');
}

/** The executables of the provisioned packages as the manifest places them, and whether they exist. */
export async function runtimeBinaries({ manifestFile = path.join(here, '../../resources/sidecar-manifest.json'), dir = runtimeCacheDir() } = {}) {
  const manifest = JSON.parse(await readFile(manifestFile, 'utf8'));
  const out = {};
  for (const [name, spec] of Object.entries(manifest.packages)) {
    const npm = (spec.archive_layout ?? 'npm_package') === 'npm_package';
    const rel = name === 'node' ? (npm ? 'package/bin/node' : 'node') : npm ? 'package/claude' : 'claude';
    const bin = path.join(dir, name, spec.version, PLATFORM, rel);
    if (existsSync(bin)) out[name] = bin;
  }
  return out;
}
