#!/usr/bin/env node
// The figures that are read against their bare baselines, as one table: each row Corvane, the
// bare baseline measured in the same run, and their ratio. The benchmarks behind the rows run
// here (corvane_bench, filtered to them) `--reps` times, and each row shows the median of its
// repetitions; the rows of interleaved benchmarks (Corvane and bare in turn in every iteration)
// take the ratio from those runs, the others divide the medians.
//
//   node bench/figures.mjs [--set road|all] [--build build] [--reps N] [--results FILE]
//                          [--clean-build] [--rest]
//
//   --set road      the road of a turn: IPC round trip, chunk to frame, the permission round
//                   trip with a run, the next queued input after a run closes, session list and
//                   history (a few minutes)
//   --set all       those and every other hot path, start-up and memory figure (the default)
//   --reps N        repetitions of each benchmark (default 3)
//   --results FILE  no runs: the table of an earlier run's benchmark output (JSON)
//   --clean-build   also a clean build on two cores (bench/clean_build.sh, about 15 minutes)
//   --rest          first the benchmarks no row reads, once each, as `corvane_bench` runs them
//
// The benchmarks' own output (their log lines included) goes to BUILD/bench/figures.log and
// their results to BUILD/bench/figures.json; the machine's load is printed with the table:
// on a busy machine the ratios mean more than the times.

import { spawn, spawnSync } from 'node:child_process';
import { createWriteStream } from 'node:fs';
import { mkdir, readFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const flag = (name) => process.argv.includes(`--${name}`);

const SET = option('set', 'all');
if (!['road', 'all'].includes(SET)) {
  console.error(`unknown set "${SET}" (road or all)`);
  process.exit(2);
}
const BUILD = path.resolve(option('build', path.join(root, 'build')));
const REPS = Number(option('reps', '3'));
const RESULTS = option('results', null);
const BENCH = path.join(BUILD, 'bench', 'corvane_bench');
const BIN = path.join(BUILD, 'corvane');

// ---- the rows. `runs` names the benchmarks a row reads (by name before the first '/');
// `read(m)` gets, per benchmark, the median of each of its fields over the repetitions.

const digits = (v) => (v < 10 ? v.toFixed(2) : v < 100 ? v.toFixed(1) : v.toFixed(0));
const ms = (v) => `${digits(v)} ms`;
const us = (v) => (v >= 1000 ? ms(v / 1000) : `${digits(v)} µs`);
const perS = (v) => `${v >= 1000 ? `${(v / 1000).toFixed(1)}k` : v.toFixed(0)}/s`;
// A benchmark's time per iteration in milliseconds, whatever unit it reports in.
const UNIT_MS = { ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 };
const timeMs = (b) => b.real_time * UNIT_MS[b.time_unit];

/** A row of two rates or times and their ratio; `ratio` is Corvane's cost over the bare one. */
const row = (figure, ours, bare, ratio, goal = '') => ({ figure, ours, bare, ratio, goal });

const ROAD = [
  {
    runs: ['BM_IpcVsBareEchoAlternating'],
    read: (m) => {
      const b = m.BM_IpcVsBareEchoAlternating;
      return row('IPC round trip (interleaved)', us(b.ipc_ns / 1e3), `Beast echo ${us(b.bare_ns / 1e3)}`, b.ratio, '1.5x');
    },
  },
  {
    runs: ['BM_BareChunkToFrame', 'BM_BareSdkAgentChunkToFrame', 'BM_ChatSendChunkToFrame'],
    read: (m) => {
      const ours = m.BM_ChatSendChunkToFrame.p50_us;
      const pipe = m.BM_BareChunkToFrame.p50_us;
      const sdk = m.BM_BareSdkAgentChunkToFrame.p50_us;
      return row('chat send: chunk -> frame p50', us(ours), `pipe ${us(pipe)}, SDK agent ${us(sdk)}`,
                 [ours / pipe, ours / sdk], 'p50 < 5 ms');
    },
  },
  {
    runs: ['BM_PermissionRoundTripsInterleaved'],
    read: (m) => {
      const b = m.BM_PermissionRoundTripsInterleaved;
      return [
        row('permission round trip with a run (interleaved)', us(b.with_run_us), `unserved request ${us(b.bare_us)}`,
            b.with_run_x_bare, '1.5x'),
        row('  (without a run)', us(b.permission_us), `unserved request ${us(b.bare_us)}`, b.permission_x_bare),
        row('  (beside its two durable commits)', us(b.with_run_us),
            `unserved request + 2 commits ${us(b.bare_us + b.commit_pair_us)}`, b.with_run_x_bare_with_commits),
      ];
    },
  },
  {
    runs: ['BM_NextQueuedInputAfterRunClose'],
    read: (m) => {
      const b = m.BM_NextQueuedInputAfterRunClose;
      return [
        row('next queued input after a run closes', us(b.close_us + b.next_us), `run close ${us(b.close_us)}`,
            b.ratio, '1.5x'),
        row('  (beside the claim\'s durable commit)', us(b.close_us + b.next_us),
            `run close + 1 commit ${us(b.close_us + b.commit_us)}`, b.ratio_with_commit),
      ];
    },
  },
  {
    runs: ['BM_SessionList_CommandAgainstBareInterleaved'],
    read: (m) => {
      const b = m.BM_SessionList_CommandAgainstBareInterleaved;
      return row('session list, 10k sessions (interleaved)', ms(b.command_ms), `SQL ${ms(b.bare_ms)}`, b.command_vs_bare, '1.5x');
    },
  },
  {
    runs: ['BM_ChatHistory10k_CommandAgainstBareInterleaved'],
    read: (m) => {
      const b = m.BM_ChatHistory10k_CommandAgainstBareInterleaved;
      return [
        row('chat_history 10k (interleaved)', ms(b.command_ms), `SQL ${ms(b.bare_ms)}`, b.command_vs_bare, '1.5x'),
        row('  (beside SQL that also writes the answer)', ms(b.command_ms), `SQL + JSON ${ms(b.bare_answer_ms)}`,
            b.command_vs_bare_answer),
      ];
    },
  },
];

const HOT = [
  {
    runs: ['BM_CorvaneStatusEntries', 'BM_BareGitStatusLines', 'BM_CorvaneStatusSnapshot', 'BM_BareGitSnapshotLines'],
    read: (m) => [
      row('git status entries', ms(timeMs(m.BM_CorvaneStatusEntries)), `git calls ${ms(timeMs(m.BM_BareGitStatusLines))}`,
          timeMs(m.BM_CorvaneStatusEntries) / timeMs(m.BM_BareGitStatusLines), '1.2x'),
      row('git snapshot', ms(timeMs(m.BM_CorvaneStatusSnapshot)), `git calls ${ms(timeMs(m.BM_BareGitSnapshotLines))}`,
          timeMs(m.BM_CorvaneStatusSnapshot) / timeMs(m.BM_BareGitSnapshotLines), '1.2x'),
    ],
  },
  {
    runs: ['BM_ArtifactList_CommandAgainstBareInterleaved'],
    read: (m) => {
      const b = m.BM_ArtifactList_CommandAgainstBareInterleaved;
      return [
        row('artifact list (interleaved)', ms(b.command_ms), `listing ${ms(b.bare_ms)}`, b.ratio, '1.5x'),
        row('  (beside the same safe opens)', ms(b.command_ms), `listing, safe opens ${ms(b.safe_bare_ms)}`,
            b.ratio_safe),
      ];
    },
  },
  {
    runs: ['BM_BareLineEchoThroughTransport', 'BM_BareTwoSyncedWalAppends', 'BM_SteerCommandToLineToFrame'],
    read: (m) => {
      const echo = m.BM_BareLineEchoThroughTransport.p50_us;
      const syncs = m.BM_BareTwoSyncedWalAppends.p50_us;
      const s = m.BM_SteerCommandToLineToFrame;
      return [
        // The echo is the floor of a line's trip, not the same work: no ratio. The two synced
        // appends are the durable commits the line must wait for, the floor of this disk.
        row('steer: command -> agent line p50', us(s.command_to_line_p50_us),
            `line echo ${us(echo)}; two synced appends ${us(syncs)}`, s.command_to_line_p50_us / syncs, '< 2 ms'),
        row('steer: agent line -> frame p50', us(s.line_to_frame_p50_us), `line echo ${us(echo)}`, null),
      ];
    },
  },
  {
    runs: ['BM_RecorderAgainstBareInterleaved'],
    read: (m) => {
      const b = m.BM_RecorderAgainstBareInterleaved;
      return [
        row('trace recorder rows (interleaved)', perS(b.recorder_rows_s), `batched insert ${perS(b.bare_rows_s)}`,
            b.bare_rows_s / b.recorder_rows_s, '1.5x'),
        // Redaction, summary and payload texts of every row: the recorder's own work.
        row('  (beside the rows\' preparation)', perS(b.recorder_rows_s),
            `prepare + batched insert ${perS(b.bare_prepared_rows_s)}`,
            b.bare_prepared_rows_s / b.recorder_rows_s, '1.5x'),
      ];
    },
  },
  {
    runs: ['BM_CompactionNotice_VsBareInterleaved'],
    read: (m) => {
      const b = m.BM_CompactionNotice_VsBareInterleaved;
      return [
        row('compaction notice (interleaved)', us(b.notice_us), `update ${us(b.bare_us)}`, b.ratio, '1.5x'),
        // SQLite runs only on the database thread: every store write makes this trip.
        row('  (beside the trip to the database thread)', us(b.notice_us), `update with its trip ${us(b.bare_trip_us)}`,
            b.ratio_trip, '1.5x'),
      ];
    },
  },
  {
    runs: ['BM_RuntimeView200_PublishAgainstBareInterleaved', 'BM_RunViewOf200Resources'],
    read: (m) => {
      const b = m.BM_RuntimeView200_PublishAgainstBareInterleaved;
      return [
        row('runtime view of 200 resources (interleaved)', ms(b.publish_ms),
            `mkdir + symlink ${ms(b.bare_links_ms)}, with digest + staging ${ms(b.bare_work_ms)}`,
            [b.publish_vs_links, b.publish_vs_work], '1.5x'),
        row('  (a run\'s view of it)', ms(timeMs(m.BM_RunViewOf200Resources)), `mkdir + symlink ${ms(b.bare_links_ms)}`,
            timeMs(m.BM_RunViewOf200Resources) / b.bare_links_ms),
      ];
    },
  },
  {
    runs: ['BM_RuntimeFingerprint200Resources', 'BM_BareSha256OfTheResourceFiles'],
    read: (m) => {
      const ours = timeMs(m.BM_RuntimeFingerprint200Resources);
      const bare = timeMs(m.BM_BareSha256OfTheResourceFiles);
      return row('runtime fingerprint of 200 resources', ms(ours), `sha256 of the files ${ms(bare)}`, ours / bare, '1.5x');
    },
  },
  {
    runs: ['BM_PackageInstall_AgainstBareInterleaved'],
    read: (m) => {
      const b = m.BM_PackageInstall_AgainstBareInterleaved;
      return [
        row('package install file work (2,000 entries, interleaved)', ms(b.install_ms), `unzip ${ms(b.unzip_ms)}`,
            b.x_unzip, '1.5x'),
        row('  (beside the tools doing the same file work)', ms(b.install_ms),
            `unzip, cp -r, mv, rm -rf ${ms(b.tools_ms)}`, b.x_tools),
      ];
    },
  },
  {
    runs: ['BM_TfsMcpArchiveInstall20MB', 'BM_MarketplaceListing200'],
    read: (m) => {
      const install = m.BM_TfsMcpArchiveInstall20MB;
      const listing = m.BM_MarketplaceListing200;
      return [
        row('repository zip install (20 MB, side by side)', ms(install.install_ms), `download + libarchive ${ms(install.bare_ms)}`,
            install.x_bare),
        row('marketplace listing (200 repositories, side by side)', ms(listing.ours_ms), `one GET ${ms(listing.bare_ms)}`,
            listing.x_bare),
      ];
    },
  },
  {
    runs: ['BM_TransportLinesThroughCat'],
    read: (m) => {
      const b = m.BM_TransportLinesThroughCat;
      // The agent runs in a session of its own, so the bare cat does too; the second row is a cat
      // in the benchmark's session, which the scheduler does not treat as a group of its own.
      return [
        row('transport lines through cat (side by side)', perS(b.lines_per_s), `pipe, cat in own session ${perS(b.bare_lines_per_s)}`,
            b.bare_lines_per_s / b.lines_per_s, '1.5x'),
        row('  (beside a cat in our session)', perS(b.lines_per_s), `pipe ${perS(b.bare_same_session_lines_per_s)}`,
            b.bare_same_session_lines_per_s / b.lines_per_s),
      ];
    },
  },
  {
    runs: ['BM_TransportQueuedLinesThroughCat'],
    read: (m) => {
      const b = m.BM_TransportQueuedLinesThroughCat;
      return row('transport lines queued together through cat', perS(b.lines_per_s),
                 `writev of 32 lines, cat in own session ${perS(b.bare_lines_per_s)}`, b.bare_lines_per_s / b.lines_per_s, '1.5x');
    },
  },
  {
    runs: ['BM_Timeline50MiB', 'BM_Timeline50MiB_BareSplitAndStrictParse'],
    read: (m) => {
      const ours = timeMs(m.BM_Timeline50MiB);
      const bare = timeMs(m.BM_Timeline50MiB_BareSplitAndStrictParse);
      return [
        row('diagnostics timeline of a 50 MiB log', ms(ours), `split + strict parse ${ms(bare)}`, ours / bare, '3x'),
        row('  (peak memory growth)', `${digits(m.BM_Timeline50MiB.peak_growth_MiB)} MiB`,
            `input ${digits(m.BM_Timeline50MiB.input_MiB)} MiB`,
            m.BM_Timeline50MiB.peak_growth_MiB / m.BM_Timeline50MiB.input_MiB, '3x'),
      ];
    },
  },
  {
    // One frame through the inbox and one through a bare Beast reader in every iteration.
    runs: ['BM_LumidexPushFrame_BackToBack_VsBare', 'BM_LumidexPushFrame_Settled_VsBare'],
    read: (m) => {
      const back = m.BM_LumidexPushFrame_BackToBack_VsBare;
      const settled = m.BM_LumidexPushFrame_Settled_VsBare;
      return [
        row('Lumidex push frame -> notification event p50 (interleaved)', us(back.p50_us),
            `Beast read ${us(back.bare_p50_us)}`, back.p50_ratio, '2x, < 1 ms'),
        row('  (inbox settled between frames)', us(settled.p50_us), `Beast read ${us(settled.bare_p50_us)}`,
            settled.p50_ratio, '2x, < 1 ms'),
        // The same frames beside a Beast read on the bench's own thread, awake since it sent them.
        row('  (settled, beside a reader that never parks)', us(settled.p50_us),
            `Beast read ${us(settled.inline_bare_p50_us)}`, settled.inline_p50_ratio, ''),
      ];
    },
  },
  {
    runs: ['BM_LumidexReadDroppedFiles50MiB', 'BM_LumidexReadDroppedFiles50MiB_BareReadAndBase64'],
    read: (m) => {
      const ours = timeMs(m.BM_LumidexReadDroppedFiles50MiB);
      const bare = timeMs(m.BM_LumidexReadDroppedFiles50MiB_BareReadAndBase64);
      return row('dropped files: 50 MiB read', ms(ours), `read + base64 ${ms(bare)}`, ours / bare);
    },
  },
  {
    // One benchmark writes the archive, the bare zip and the sample round by round: medians.
    runs: ['BM_ExportArchive', 'BM_ExportSampleHoldsTheDatabaseThread'],
    read: (m) => {
      const b = m.BM_ExportArchive;
      const ours = b.archive_ms;
      const bare = b.bare_zip_ms;
      const sample = b.sample_ms;
      return [
        row('diagnostics archive (timeline, report, zip)', ms(ours), `Deflate zip of the log ${ms(bare)}`, ours / bare, '2x'),
        row('  (stages: timeline, entries, report, zip)',
            `${ms(b.timeline_ms)}, ${ms(b.entries_ms)}, ${ms(b.report_ms)}, ${ms(b.zip_ms)}`, '—', null),
        row('diagnostics export: sample + archive', ms(sample + ours), `2x zip + sample ${ms(2 * bare + sample)}`,
            (sample + ours) / (2 * bare + sample), '1x'),
        row('diagnostics sample: database thread held', ms(timeMs(m.BM_ExportSampleHoldsTheDatabaseThread)), '—', null, '< 1 s'),
      ];
    },
  },
  {
    runs: ['BM_GatewayUpdateToRelayFrameAgainstWindowPage', 'BM_GatewayBridgePerForeignEventAgainstBareEmit',
           'BM_GatewayFrameCheckAgainstBareParse', 'BM_GatewayHistoryPageOf100kAgainstBareSelect'],
    read: (m) => {
      const road = m.BM_GatewayUpdateToRelayFrameAgainstWindowPage;
      const bridge = m.BM_GatewayBridgePerForeignEventAgainstBareEmit;
      const check = m.BM_GatewayFrameCheckAgainstBareParse;
      const page = m.BM_GatewayHistoryPageOf100kAgainstBareSelect;
      return [
        row('remote: agent update to its relay frame (median)', ms(road.relay_median_ms), `to the window page ${ms(road.window_median_ms)}`,
            road.relay_median_ms / road.window_median_ms, '≤ 1 ms added'),
        row('remote: bridge per foreign 2 KB event', us(bridge.bridged_us), `emit, no listener ${us(bridge.bare_emit_us)}`,
            bridge.bridged_us / bridge.bare_emit_us),
        row('remote: signed frame check', us(check.check_us), `strict parse ${us(check.bare_parse_us)}`, check.check_us / check.bare_parse_us),
        row('remote: history page of 100k messages', ms(page.page_ms), `indexed SELECT ${ms(page.bare_select_ms)}`,
            page.page_ms / page.bare_select_ms),
      ];
    },
  },
];

const FIGURES = SET === 'road' ? ROAD : [...ROAD, ...HOT];

// ---- running

const load = () => os.loadavg().map((l) => l.toFixed(1)).join(' ');
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
};

/** Runs `cmd` with its output appended to `log`; resolves with its exit status. */
function run(cmd, args, log, { env = process.env, echo = false } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    for (const stream of [child.stdout, child.stderr]) {
      stream.pipe(log, { end: false });
      if (echo) stream.pipe(process.stdout, { end: false });
    }
    child.on('error', reject);
    child.on('close', resolve);
  });
}

/** Runs a bench script and keeps its output lines; they are printed with the table. */
async function script(args, log) {
  const lines = [];
  const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let text = '';
  child.stdout.on('data', (d) => {
    text += d;
    log.write(d);
  });
  child.stderr.on('data', (d) => log.write(d));
  const code = await new Promise((resolve) => child.on('close', resolve));
  lines.push(...text.split('\n').filter(Boolean));
  if (code !== 0) lines.push(`(exited with status ${code}; its output is in the log)`);
  return lines;
}

/** Per benchmark (name before the first '/'), the median of each numeric field of its repetitions. */
function medians(results) {
  const by = new Map();
  for (const b of results.benchmarks) {
    if (b.run_type === 'aggregate' || b.error_occurred) continue;
    const name = b.run_name.split('/')[0];
    if (!by.has(name)) by.set(name, []);
    by.get(name).push(b);
  }
  const out = {};
  for (const [name, reps] of by) {
    const m = { time_unit: reps[0].time_unit, repetitions: reps.length };
    for (const key of Object.keys(reps[0]))
      if (typeof reps[0][key] === 'number' && key !== 'repetitions') m[key] = median(reps.map((r) => r[key]));
    out[name] = m;
  }
  return out;
}

function errors(results) {
  return results.benchmarks.filter((b) => b.error_occurred).map((b) => `${b.name}: ${b.error_message}`);
}

const fmtRatio = (r) => (Array.isArray(r) ? r : [r]).map((x) => (Number.isFinite(x) ? `${x.toFixed(2)}x` : '—')).join(' / ');

function table(rows) {
  const head = ['figure', 'Corvane', 'bare (same run)', 'ratio', 'goal'];
  const cells = rows.map((r) => [r.figure, r.ours, r.bare, r.ratio === null ? '—' : fmtRatio(r.ratio), r.goal]);
  const widths = head.map((h, i) => Math.max(h.length, ...cells.map((c) => c[i].length)));
  const line = (c) => c.map((x, i) => x.padEnd(widths[i])).join('  ').trimEnd();
  return [line(head), line(widths.map((w) => '-'.repeat(w))), ...cells.map(line)].join('\n');
}

await mkdir(path.join(BUILD, 'bench'), { recursive: true });
const logFile = path.join(BUILD, 'bench', 'figures.log');
const resultsFile = RESULTS ? path.resolve(RESULTS) : path.join(BUILD, 'bench', 'figures.json');
const log = createWriteStream(logFile, { flags: RESULTS ? 'a' : 'w' });
const head = spawnSync('git', ['-C', root, 'log', '-1', '--format=%h %s'], { encoding: 'utf8' }).stdout.trim();
const loadBefore = load();
const started = Date.now();
const names = FIGURES.flatMap((f) => f.runs);
const filter = `^(${names.join('|')})(/|$)`;

if (!RESULTS) {
  if (flag('rest')) {
    // Everything the rows do not read, once, in the order the executable runs it.
    console.log(`== the other benchmarks (once each)`);
    await run(BENCH, [`--benchmark_filter=-${filter}`], log, { echo: true });
  }
  console.log(`== ${names.length} benchmarks of the table, ${REPS} repetition(s) each (log: ${logFile})`);
  const status = await run(BENCH, [`--benchmark_filter=${filter}`, `--benchmark_repetitions=${REPS}`,
    `--benchmark_out=${resultsFile}`, '--benchmark_out_format=json'], log);
  if (status !== 0) console.log(`corvane_bench exited with status ${status}; see ${logFile}`);
}

let results;
try {
  results = JSON.parse(await readFile(resultsFile, 'utf8'));
} catch (e) {
  console.error(`no benchmark results in ${resultsFile}: ${e.message}`);
  process.exit(1);
}
const m = medians(results);
const rows = [];
for (const f of FIGURES) {
  const missing = f.runs.filter((n) => !m[n]);
  if (missing.length) {
    rows.push(row(`${f.runs[0]} ...`, 'no result', missing.join(', '), null));
    continue;
  }
  rows.push(...[f.read(m)].flat());
}

// The figures of whole programs, which the bench scripts measure with their own medians.
const scripts = [];
if (SET === 'all' && !RESULTS) {
  console.log('== start-up and headless memory (bench/headless_start.mjs)');
  scripts.push(...(await script([path.join(here, 'headless_start.mjs'), BIN], log)));
  console.log('== the window\'s memory under Xvfb (bench/window_memory.mjs)');
  scripts.push(...(await script([path.join(here, 'window_memory.mjs'), '--bin', BIN], log)));
  if (flag('clean-build')) {
    console.log('== a clean build on two cores (bench/clean_build.sh)');
    const child = spawnSync(path.join(here, 'clean_build.sh'), [], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
    log.write(child.stdout ?? '');
    scripts.push(...(child.stdout ?? '').split('\n').filter((l) => l.startsWith('clean 2-core build')));
  }
}

// Rows of the scripts' figures, read from their lines (which are printed in full below the table).
function scriptRows(lines) {
  const out = [];
  const find = (re) => lines.map((l) => re.exec(l)).find(Boolean);
  const bare = find(/^bare: corvane --version\s+median ([\d.]+) ms/);
  for (const [re, what, goal] of [
    [/^start -> CORVANE_URL, existing database\s+median ([\d.]+) ms \(.*n=(\d+)\)/, 'existing database', '< 100 ms'],
    [/^start -> CORVANE_URL, first start\s+median ([\d.]+) ms \(.*n=(\d+)\)/, 'first start', '< 150 ms'],
  ]) {
    const m = find(re);
    if (m) out.push(row(`start -> CORVANE_URL, ${what} (median of ${m[2]})`, ms(Number(m[1])),
                        bare ? `corvane --version ${ms(Number(bare[1]))}` : '—', bare ? Number(m[1]) / Number(bare[1]) : null, goal));
  }
  const rss = find(/^idle RSS headless\s+([\d.]+ MB).*, (\d+) shared libraries/);
  if (rss) out.push(row(`idle RSS, headless (${rss[2]} shared libraries)`, rss[1], '—', null, '< 40 MB'));
  for (const l of lines) {
    const w = /: idle window, project open, (\d+) messages: ([\d.]+ MB) as if alone.*? runs ([\d. /]+) MB/.exec(l);
    if (w) out.push(row(`idle memory as if alone, window, ${w[1]} messages (median of ${w[3].split('/').length})`, w[2], '—', null,
                        Number(w[1]) <= 50 ? '< 250 MB' : ''));
  }
  const build = find(/^clean 2-core build: (\S+) \(.*CPU time of the build (\S+), half of it (\S+)\)/);
  if (build) out.push(row('clean 2-core build (Release, no cache, everything)', build[1], `half its CPU time ${build[3]}`, null, '< 15 min'));
  return out;
}
rows.push(...scriptRows(scripts));

const ctx = results.context ?? {};
console.log('');
console.log(`== figures beside their bare baselines (${head})`);
const reps = Math.max(...Object.values(m).map((b) => b.repetitions));
const machine = RESULTS
  ? `load average ${(ctx.load_avg ?? []).map((l) => l.toFixed(1)).join(' ')} when the benchmarks started`
  : `load average ${loadBefore} before, ${load()} after (${((Date.now() - started) / 60000).toFixed(1)} min)`;
console.log(`machine: ${ctx.num_cpus ?? os.cpus().length} CPUs; ${machine}; benchmarks of ${ctx.date ?? 'an unknown date'},` +
            ` medians of ${reps} repetition(s)`);
console.log(table(rows));
for (const e of errors(results)) console.log(`failed: ${e}`);
for (const l of scripts) console.log(l);
log.end();
