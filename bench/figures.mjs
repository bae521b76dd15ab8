#!/usr/bin/env node
// Every benchmark read against its bare baseline, as one table grouped by area: each row
// Corvane, the bare baseline measured in the same run, their ratio and the goal where one is
// set; a latency as its median and 99th percentile. The benchmarks run here (corvane_bench)
// `--reps` times, and each row shows the median of its repetitions; the rows of interleaved
// benchmarks (Corvane and bare in turn in every iteration) take the ratio from those runs, the
// others divide the medians. A benchmark that no row reads is named below the table.
//
//   node bench/figures.mjs [--set road|all] [--build build] [--reps N] [--results FILE]
//                          [--clean-build]
//
//   --set road      the road of a turn: IPC, chunk to frame, steering, context transitions,
//                   permission, the next queued input, session list, history and chat_history
//   --set all       every benchmark, the start-up and memory scripts (the default)
//   --reps N        repetitions of each benchmark (default 3)
//   --results FILE  no runs: the table of an earlier run's benchmark output (JSON)
//   --clean-build   also a clean build on two cores (bench/clean_build.sh, about 15 minutes)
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

// ---- the rows, by area. `runs` names the benchmarks a row reads (by name and arguments, as
// `--benchmark_list_tests` prints them without their run options); `read(m)` gets, per
// benchmark, the median of each of its fields over the repetitions. Every benchmark the
// executable runs is read by a row: one no row reads is printed below the table.

// A figure a benchmark did not report (a counter it sets only on one path) prints as "?".
const known = (fmt) => (v) => (Number.isFinite(v) ? fmt(v) : '?');
const digits = known((v) => (v < 10 ? v.toFixed(2) : v < 100 ? v.toFixed(1) : v.toFixed(0)));
// Each writes its figure in the unit that suits its size.
const ms = known((v) => (v >= 10000 ? `${(v / 1000).toFixed(2)} s` : v < 1 ? us(v * 1e3) : `${digits(v)} ms`));
const us = known((v) => (v >= 1000 ? ms(v / 1000) : v < 1 ? ns(v * 1e3) : `${digits(v)} µs`));
const ns = known((v) => (v >= 1000 ? us(v / 1000) : `${digits(v)} ns`));
const perS = known((v) => `${v >= 1e6 ? `${(v / 1e6).toFixed(2)}M` : v >= 1000 ? `${(v / 1000).toFixed(1)}k` : v.toFixed(0)}/s`);
const mibS = known((v) => `${digits(v / 1048576)} MiB/s`);
// A latency's median and 99th percentile, in the unit `fmt` writes.
const lat = (p50, p99, fmt) => `p50 ${fmt(p50)}, p99 ${fmt(p99)}`;
// A benchmark's time per iteration in milliseconds, whatever unit it reports in.
const UNIT_MS = { ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 };
const timeMs = (b) => b.real_time * UNIT_MS[b.time_unit];

/** A row of two rates or times and their ratio; `ratio` is Corvane's cost over the bare one. */
const row = (figure, ours, bare, ratio, goal = '') => ({ figure, ours, bare, ratio, goal });

/** Two benchmarks of one run by their times per iteration (`fmt` gets milliseconds): `ours`
 * beside the bare `bare`. */
const pair = (figure, ours, bare, bareLabel, goal = '', fmt = ms) => ({
  runs: [ours, bare],
  read: (m) => {
    const o = timeMs(m[ours]);
    const b = timeMs(m[bare]);
    return row(figure, fmt(o), `${bareLabel} ${fmt(b)}`, o / b, goal);
  },
});
/** The same by a rate both report (items or bytes per second): the bare rate over ours. */
const ratePair = (figure, ours, bare, bareLabel, field, fmt, goal = '') => ({
  runs: [ours, bare],
  read: (m) => row(figure, fmt(m[ours][field]), `${bareLabel} ${fmt(m[bare][field])}`, m[bare][field] / m[ours][field], goal),
});

const ROAD = [
  {
    runs: ['BM_IpcVsBareEchoAlternating'],
    read: (m) => {
      const b = m.BM_IpcVsBareEchoAlternating;
      return row('IPC round trip (interleaved)', us(b.ipc_ns / 1e3), `Beast echo ${us(b.bare_ns / 1e3)}`, b.ratio, '1.5x');
    },
  },
  pair('  (separate runs)', 'BM_IpcRoundTrip', 'BM_BareBeastEcho', 'Beast echo', '1.5x'),
  pair('  steering support poll through the dispatcher', 'BM_IpcSteeringSupported', 'BM_BareBeastEcho', 'Beast echo', ''),
  pair('  command answered on the io thread', 'BM_IpcDispatcherSyncCommand', 'BM_BareBeastEcho', 'Beast echo', ''),
  {
    runs: ['BM_BareChunkToFrame', 'BM_BareSdkAgentChunkToFrame', 'BM_ChatSendChunkToFrame'],
    read: (m) => {
      const o = m.BM_ChatSendChunkToFrame;
      const pipe = m.BM_BareChunkToFrame;
      const sdk = m.BM_BareSdkAgentChunkToFrame;
      return [
        row('chat send: chunk -> frame', lat(o.p50_us, o.p99_us, us), `pipe ${lat(pipe.p50_us, pipe.p99_us, us)}`,
            o.p50_us / pipe.p50_us, 'p50 < 5 ms'),
        row('  (beside the same agent read bare)', lat(o.p50_us, o.p99_us, us), `SDK agent ${lat(sdk.p50_us, sdk.p99_us, us)}`,
            o.p50_us / sdk.p50_us),
      ];
    },
  },
  {
    runs: ['BM_BareLineEchoThroughTransport', 'BM_BareTwoSyncedWalAppends', 'BM_SteerCommandToLineToFrame'],
    read: (m) => {
      const echo = m.BM_BareLineEchoThroughTransport;
      const syncs = m.BM_BareTwoSyncedWalAppends;
      const s = m.BM_SteerCommandToLineToFrame;
      // The two synced appends are the durable commits the line must wait for, the floor of
      // this disk; the echo is the floor of a line's trip there and back.
      return [
        row('steer: command -> agent line', lat(s.command_to_line_p50_us, s.command_to_line_p99_us, us),
            `two synced appends ${lat(syncs.p50_us, syncs.p99_us, us)}`, s.command_to_line_p50_us / syncs.p50_us, 'p50 < 2 ms'),
        row('steer: agent line -> frame', lat(s.line_to_frame_p50_us, s.line_to_frame_p99_us, us),
            `line echo ${lat(echo.p50_us, echo.p99_us, us)}`, s.line_to_frame_p50_us / echo.p50_us),
        row('steer: command -> delivered frame', lat(s.steer_round_p50_us, s.steer_round_p99_us, us),
            `echo + two syncs p50 ${us(echo.p50_us + syncs.p50_us)}`, s.steer_round_p50_us / (echo.p50_us + syncs.p50_us)),
      ];
    },
  },
  ...[['0', 'inspection served'], ['1', 'usage_update, as the installed agent']].map(([arg, what]) => {
    const name = `BM_SameRuntimeTransitionVsBareRoundTrips/${arg}`;
    return {
      runs: [name],
      read: (m) => {
        const b = m[name];
        return row(`context transition, same runtime (${what}, interleaved)`, lat(b.transition_p50_ms, b.transition_p99_ms, ms),
                   `bare round trips ${lat(b.bare_sum_p50_ms, b.bare_sum_p99_ms, ms)}`, b.transition_x_bare, '1.5x');
      },
    };
  }),
  {
    runs: ['BM_PermissionRoundTripsInterleaved'],
    read: (m) => {
      const b = m.BM_PermissionRoundTripsInterleaved;
      return [
        row('permission round trip with a run (interleaved, mean)', us(b.with_run_us), `unserved request ${us(b.bare_us)}`,
            b.with_run_x_bare, '1.5x'),
        row('  (its round trips)', lat(b.with_run_p50_us, b.with_run_p99_us, us), `unserved request, mean ${us(b.bare_us)}`,
            b.with_run_p50_us / b.bare_us),
        row('  (beside its two durable commits)', us(b.with_run_us),
            `unserved request + 2 commits ${us(b.bare_us + b.commit_pair_us)}`, b.with_run_x_bare_with_commits, '1.5x'),
        row('  (without a run)', lat(b.permission_p50_us, b.permission_p99_us, us), `unserved request, mean ${us(b.bare_us)}`,
            b.permission_x_bare),
      ];
    },
  },
  {
    runs: ['BM_BareRequestRoundTrip', 'BM_PermissionRoundTrip', 'BM_BareDurableCommitPair', 'BM_PermissionRoundTripWithRun'],
    read: (m) => {
      const bare = m.BM_BareRequestRoundTrip.us_per_round_trip;
      const commits = m.BM_BareDurableCommitPair.us_per_round_trip;
      const p = m.BM_PermissionRoundTrip;
      const r = m.BM_PermissionRoundTripWithRun;
      return [
        row('  permission round trip (separate runs)', lat(p.p50_us, p.p99_us, us), `unserved request, mean ${us(bare)}`,
            p.us_per_round_trip / bare),
        row('  with a run (separate runs)', lat(r.p50_us, r.p99_us, us), `+ 2 bare durable commits ${us(bare + commits)}`,
            r.us_per_round_trip / (bare + commits)),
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
  pair('  (separate runs)', 'BM_SessionList_Command', 'BM_SessionList_BareSql', 'SQL', '1.5x'),
  pair('history page of 1M messages', 'BM_HistoryPage_Command', 'BM_HistoryPage_BareSql', 'SQL', '1.5x'),
  pair('  (beside the SQL on the database thread)', 'BM_HistoryPage_Command', 'BM_HistoryPage_BareSqlOnDbThread',
       'SQL with its trip', '1.5x'),
  pair('session search', 'BM_SessionSearch_Command', 'BM_SessionSearch_BareSql', 'SQL', '1.5x'),
  pair('prompt admission (three checks, one job)', 'BM_PromptAdmission', 'BM_DatabaseRoundTrip_EmptyJob',
       'empty database job', ''),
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

const AGENT = [
  ...['BM_AcpUpdateToInbox', 'BM_AcpUpdateToInboxOtherStrand'].map((name, i) => ({
    runs: [name],
    read: (m) => {
      const b = m[name];
      return row(i ? '  (taken on a strand of its own)' : 'ACP update line -> inbox (side by side; wall / CPU)',
                 `${ns(b.ns_per_line)}/line`, `pipe read + JSON parse ${ns(b.bare_ns_per_line)}/line`,
                 [b.x_bare, b.x_bare_cpu], '1.5x');
    },
  })),
  {
    runs: ['BM_BarePipeReadAndStrictParse', 'BM_BarePipeReadAndJsonParse'],
    read: (m) => row('  pipe read + the strict reader', `${ns(m.BM_BarePipeReadAndStrictParse.ns_per_line)}/line`,
                     `pipe read + JSON parse ${ns(m.BM_BarePipeReadAndJsonParse.ns_per_line)}/line`,
                     m.BM_BarePipeReadAndStrictParse.ns_per_line / m.BM_BarePipeReadAndJsonParse.ns_per_line),
  },
  pair('  decoding alone, 100k lines in memory', 'BM_InMemoryAcpDecode', 'BM_InMemoryJsonParse', 'JSON parse'),
  {
    runs: ['BM_EventsUpdateToWebSocketFrame', 'BM_EventsBarePipeParseWrite'],
    read: (m) => {
      const b = m.BM_EventsUpdateToWebSocketFrame;
      return row('agent update -> page frame (wall / CPU)', `${ns(b.ns_per_line)}/update`,
                 `pipe read + parse + write ${ns(m.BM_EventsBarePipeParseWrite.ns_per_line)}/line`, [b.x_bare, b.x_bare_cpu], '2x');
    },
  },
  {
    runs: ['BM_EventsWindowServerPushOnly', 'BM_EventsBarePipeParseWrite'],
    read: (m) => row('  the window server\'s push alone', `${ns(m.BM_EventsWindowServerPushOnly.ns_per_line)}/event`,
                     `pipe read + parse + write ${ns(m.BM_EventsBarePipeParseWrite.ns_per_line)}/line`,
                     m.BM_EventsWindowServerPushOnly.x_bare),
  },
  pair('  decoding and handling alone, in memory', 'BM_EventsInMemoryDecodeAndHandle', 'BM_EventsInMemoryParseWrite',
       'parse + write'),
  {
    runs: ['BM_WorkerSustainedUpdates', 'BM_AcpUpdateToInbox'],
    read: (m) => {
      const ours = m.BM_WorkerSustainedUpdates.updates_per_s;
      const client = 1e9 / m.BM_AcpUpdateToInbox.ns_per_line;
      return row('session worker, sustained updates', perS(ours), `ACP client into its inbox ${perS(client)}`, client / ours,
                 '>= 20k/s');
    },
  },
  {
    runs: ['BM_UsageUpdateToStoredFigureVsBareParse'],
    read: (m) => {
      const b = m.BM_UsageUpdateToStoredFigureVsBareParse;
      return row('usage_update -> stored context figure (interleaved)', lat(b.ours_p50_ns_per_update, b.ours_p99_ns_per_update, ns),
                 `parse ${lat(b.bare_p50_ns_per_update, b.bare_p99_ns_per_update, ns)}`, b.ours_x_bare);
    },
  },
  {
    runs: ['BM_TransportLinesThroughCat', 'BM_BarePipeThroughCat'],
    read: (m) => {
      const b = m.BM_TransportLinesThroughCat;
      // The agent runs in a session of its own, so the bare cat does too; the second row is a cat
      // in the benchmark's session, which the scheduler does not treat as a group of its own.
      return [
        row('transport lines through cat (side by side)', perS(b.lines_per_s), `pipe, cat in own session ${perS(b.bare_lines_per_s)}`,
            b.bare_lines_per_s / b.lines_per_s, '1.5x'),
        row('  (beside a cat in our session)', perS(b.lines_per_s), `pipe ${perS(b.bare_same_session_lines_per_s)}`,
            b.bare_same_session_lines_per_s / b.lines_per_s),
        row('  (beside the bare run before it)', perS(b.items_per_second), `pipe ${perS(m.BM_BarePipeThroughCat.items_per_second)}`,
            b.x_bare_rate ? 1 / b.x_bare_rate : null),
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
    runs: ['BM_StderrLinesWithFilterAgainstWithoutInterleaved'],
    read: (m) => {
      const b = m.BM_StderrLinesWithFilterAgainstWithoutInterleaved;
      return row('agent stderr lines with the filter (interleaved)', `${ns(b.with_ns_per_line)}/line`,
                 `no filter ${ns(b.without_ns_per_line)}/line`, b.with_ns_per_line / b.without_ns_per_line, '1.1x');
    },
  },
  ...[['BM_WakeReadyFlag', 'ready flag -> waiting task resumed'], ['BM_WakeFlagUnderDeadline', '  (under a deadline)'],
      ['BM_WakeReadyWait', '  (connection ready wait)'], ['BM_WakeReadyWaitProgress', '  (with a progress record)']]
    .map(([name, figure]) => ({
      runs: [name, 'BM_WakeCondVar'],
      read: (m) => row(figure, lat(m[name].ns_p50, m[name].ns_p99, ns),
                       `condition variable ${lat(m.BM_WakeCondVar.ns_p50, m.BM_WakeCondVar.ns_p99, ns)}`,
                       m[name].ns_p50 / m.BM_WakeCondVar.ns_p50),
    })),
  // A batch is 1,000 rounds: the time per round in nanoseconds is the batch's in microseconds.
  pair('pool: admit + reserve + release', 'BM_PoolAdmitReserveRelease', 'BM_BareMutexMapInTaskAdmitReserveRelease',
       'mutex + maps in a task', '', (v) => `${ns(v * 1e3)}/round`),
  pair('  (the record alone, no lock)', 'BM_RecordAdmitReserveRelease', 'BM_BareMutexMapAdmitReserveRelease', 'mutex + maps',
       '', (v) => `${ns(v * 1e3)}/round`),
  {
    runs: ['BM_PoolLockWaitWhileSending', 'BM_PoolLockWaitIdle'],
    read: (m) => {
      const o = m.BM_PoolLockWaitWhileSending;
      const b = m.BM_PoolLockWaitIdle;
      return row('pool lock wait while sending (database busy)', `p99 ${ms(o.p99_wait_ms)}, max ${ms(o.max_wait_ms)}`,
                 `idle pool p99 ${ms(b.p99_wait_ms)}, max ${ms(b.max_wait_ms)}`, o.p99_wait_ms / b.p99_wait_ms,
                 'none over 20 ms');
    },
  },
  {
    // A load check rather than a timing: its figures are what the pool kept to.
    runs: ['BM_PoolOfThreeUnderLoad'],
    read: (m) => {
      const b = m.BM_PoolOfThreeUnderLoad;
      return row('pool of three, 8 sessions and 6 pages at once', `${b.turns} turns, ${b.busy_refusals} refused busy`,
                 `most pooled ${b.max_pooled}, processes left ${b.processes_left}`, null, '<= 3 pooled, none left');
    },
  },
];

const LAUNCH = [
  pair('agent cold start to ready', 'BM_LaunchColdStartToReady', 'BM_BareSpawnToInitialize', 'spawn + initialize'),
  pair('  (with the runtime views)', 'BM_LaunchColdStartToReadyWithViews', 'BM_BareSpawnToInitialize', 'spawn + initialize'),
  pair('agent removal, verified gone', 'BM_VerifiedGoneRemoval', 'BM_BareKillAndWaitpid', 'SIGKILL + waitpid'),
  pair('in-place model switch', 'BM_InPlaceModelSwitch', 'BM_BareSetConfigOptionRoundTrip', 'bare set_config_option'),
  pair('full reload, 1,000 messages restored', 'BM_FullReloadWithHistoryRestore', 'BM_BareSpawnInitializeAndLoad',
       'spawn + initialize + session/load'),
  pair('launch preparation with 20 MCP servers', 'BM_PrepareLaunchWith20McpServers', 'BM_PrepareLaunchWithNoMcpServers',
       'with none', ''),
  pair('launch preparation with the capability server', 'BM_PrepareLaunchWithCapabilityServer',
       'BM_PrepareLaunchWithoutCapabilityServer', 'without it', ''),
  {
    runs: ['BM_McpStdioProbe', 'BM_BareStdioInitialize'],
    read: (m) => {
      const b = m.BM_McpStdioProbe;
      return [
        row('MCP stdio probe (side by side)', ms(b.probe_ms), `spawn + initialize ${ms(b.bare_ms)}`, b.x_bare),
        row('  (beside its own bare run)', ms(timeMs(b)), `spawn + initialize ${ms(timeMs(m.BM_BareStdioInitialize))}`,
            timeMs(b) / timeMs(m.BM_BareStdioInitialize)),
      ];
    },
  },
  pair('rules text of an agent start', 'BM_ComposeRulesText', 'BM_BareReadOfTheRuleFiles', 'read of the 21 files', ''),
  pair('reuse of a prepared project view', 'BM_ReusePreparedProjectView', 'BM_BareStatOfThePreparationInputs',
       'stat of its inputs', ''),
  pair('  (beside the stat on the blocking pool)', 'BM_ReusePreparedProjectView', 'BM_BareStatOnTheBlockingPool',
       'stat on the pool', ''),
  pair('expert snapshot of 20 skills', 'BM_ExpertSnapshotOf20Skills', 'BM_Bare20StatReadRealpath', '20 stat + read + realpath',
       '1.5x'),
  pair('expert session binding', 'BM_LoadSessionBinding', 'BM_BareSelectOfTheRow', 'SELECT of the row', ''),
  pair('reuse of a published expert view', 'BM_ReusedExpertView', 'BM_BareStatOfTheMarker', 'stat of the marker', ''),
  pair('send binding step, expert session', 'BM_SendBindingStepOfAnExpertSession', 'BM_SendBindingStepOfAPlainSession',
       'plain session', ''),
  pair('open a 256 MiB team snapshot', 'BM_OpenTeamSnapshot256MiB', 'BM_BareSha256sumOfTheSameFiles', 'sha256sum'),
  pair('team runtime of 32 members', 'BM_BuildTeamRuntime32Members', 'BM_HandBuiltTeamJson32Members', 'JSON by hand', ''),
  pair('save of a hand-off first message', 'BM_SaveOfAHandoffFirstMessage', 'BM_BareSaveOfAMessageWithoutBlock',
       'save without a block', ''),
  pair('  (the hand-off check alone)', 'BM_HandoffCheckOfAFirstMessage', 'BM_BareSaveOfAMessageWithoutBlock',
       'save without a block', ''),
  pair('extension view of 500 skills, unchanged', 'BM_ExtensionStateUnchanged500', 'BM_BareListingAndRootStats',
       'SELECT + stat of the watched paths'),
  pair('runtime fingerprint of 200 resources', 'BM_RuntimeFingerprint200Resources', 'BM_BareSha256OfTheResourceFiles',
       'sha256 of the files', '1.5x'),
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
];

const WINDOW = [
  pair('start -> CORVANE_URL (bench, warm)', 'BM_StartToUrl', 'BM_BareStartVersion', 'corvane --version', '< 100 ms'),
  pair('cached tree listing frame, 100k files', 'BM_IpcTreeListingCacheHit', 'BM_BareBeastListingFrame', 'Beast, same text'),
  ratePair('event fan-out to two pages', 'BM_EventFanOutTwoPages', 'BM_BareBeastFanOutTwoPages', 'Beast, the frames as one message',
           'items_per_second', perS),
  pair('tree listing, 100k files', 'BM_TreeListingCorvane', 'BM_TreeListingFind', 'find -maxdepth 4'),
  pair('  (from the cache)', 'BM_TreeListingCacheHit', 'BM_TreeListingFind', 'find -maxdepth 4'),
  ...[0, 1, 2].map((i) => pair(i ? `  (query ${i})` : 'content search of the Boost headers (query 0)', `BM_SearchCorvane/${i}`,
                               `BM_SearchRipgrep/${i}`, 'rg --json')),
  ...[0, 1].map((i) => ({
    runs: [`BM_SearchLongLines/${i}`],
    read: (m) => {
      const b = m[`BM_SearchLongLines/${i}`];
      return row(`search of long lines (${i})`, `${ms(timeMs(b))}, ${digits(b.rss_mb)} MB`,
                 `rg ${ms(b.rg_ms)}, ${digits(b.rg_rss_mb)} MB`, timeMs(b) / b.rg_ms);
    },
  })),
  {
    runs: ['BM_CorvaneStatusEntries', 'BM_BareGitStatusLines', 'BM_CorvaneStatusSnapshot', 'BM_BareGitSnapshotLines'],
    read: (m) => [
      row('git status entries', ms(timeMs(m.BM_CorvaneStatusEntries)), `git calls ${ms(timeMs(m.BM_BareGitStatusLines))}`,
          timeMs(m.BM_CorvaneStatusEntries) / timeMs(m.BM_BareGitStatusLines), '1.2x'),
      row('git snapshot', ms(timeMs(m.BM_CorvaneStatusSnapshot)), `git calls ${ms(timeMs(m.BM_BareGitSnapshotLines))}`,
          timeMs(m.BM_CorvaneStatusSnapshot) / timeMs(m.BM_BareGitSnapshotLines), '1.2x'),
    ],
  },
  ratePair('terminal output, 16 MiB', 'BM_TerminalOutputThroughput', 'BM_BarePtyRead', 'bare pty read', 'bytes_per_second', mibS),
  {
    runs: ['BM_ArtifactList_CommandAgainstBareInterleaved', 'BM_ArtifactFileStates'],
    read: (m) => {
      const b = m.BM_ArtifactList_CommandAgainstBareInterleaved;
      return [
        row('artifact list (interleaved)', ms(b.command_ms), `listing ${ms(b.bare_ms)}`, b.ratio, '1.5x'),
        row('  (beside the same safe opens)', ms(b.command_ms), `listing, safe opens ${ms(b.safe_bare_ms)}`,
            b.ratio_safe, '1.5x'),
        row('  (its file states alone)', ms(timeMs(m.BM_ArtifactFileStates)), `listing, safe opens ${ms(b.safe_bare_ms)}`,
            timeMs(m.BM_ArtifactFileStates) / b.safe_bare_ms),
      ];
    },
  },
  pair('error evidence of one tool result', 'BM_ScanOneToolResult', 'BM_BareRedactionAndOnePatternPass',
       'redaction + one pattern pass', ''),
  pair('failed tool update -> trace row', 'BM_ToolUpdateToTraceRowDiagnosticsScanner', 'BM_ToolUpdateToTraceRowDefaultScanner',
       'default scanner', ''),
];

const STORES = [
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
  ratePair('  (separate runs)', 'BM_TraceRecorderRows', 'BM_BareBatchedInsert', 'batched insert', 'items_per_second', perS, '1.5x'),
  ratePair('  (the write step alone, through the database thread)', 'BM_InsertBatchesThroughDatabase', 'BM_BareBatchedInsert',
           'batched insert', 'items_per_second', perS),
  ratePair('redaction of agent output', 'BM_RedactDiagnosticText', 'BM_SingleRe2Pass', 'one RE2 pattern', 'bytes_per_second', mibS),
  ratePair('  (one text of 1 MiB)', 'BM_RedactOneMiBOfText', 'BM_SingleRe2PassOverOneMiB', 'one RE2 pattern', 'bytes_per_second',
           mibS),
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
  pair('  (separate runs)', 'BM_CompactionNotice_RunBound', 'BM_CompactionNotice_BareUpdateOnDbThread', 'update', '1.5x'),
  {
    runs: ['BM_RunCompactionRecording_VsBareInterleaved'],
    read: (m) => {
      const b = m.BM_RunCompactionRecording_VsBareInterleaved;
      return row('  run-bound compaction record (interleaved)', us(b.record_us), `update ${us(b.bare_us)}`, b.ratio, '1.5x');
    },
  },
  {
    runs: ['BM_ObserveToolUpdate_VsBareInterleaved'],
    read: (m) => {
      const b = m.BM_ObserveToolUpdate_VsBareInterleaved;
      return row('tool update of a run, a new step (interleaved)', us(b.observe_us), `update ${us(b.bare_us)}`, b.ratio, '1.5x');
    },
  },
  pair('  (separate runs)', 'BM_ObserveToolUpdate_NewStep', 'BM_ObserveToolUpdate_BareUpdateOnDbThread', 'update on the thread',
       '1.5x'),
  pair('  (beside the update on a connection of its own)', 'BM_ObserveToolUpdate_NewStep', 'BM_ObserveToolUpdate_BareUpdate',
       'update', ''),
  pair('  within one step (no write)', 'BM_ObserveToolUpdate_SameStep', 'BM_DatabaseRoundTrip_EmptyJob', 'empty database job',
       ''),
  {
    // Nine store steps, each a transaction of its own: admission, leg, owner, step sent, step
    // noted, effects, terminal event, result message, close.
    runs: ['BM_RunAdmissionToClose', 'BM_ObserveToolUpdate_BareUpdate'],
    read: (m) => {
      const ours = timeMs(m.BM_RunAdmissionToClose);
      const bare = 9 * timeMs(m.BM_ObserveToolUpdate_BareUpdate);
      return row('a run from admission to close (9 steps)', us(ours * 1e3), `9 bare durable updates ${us(bare * 1e3)}`, ours / bare);
    },
  },
  {
    runs: ['BM_LegacyImport_10kMessages', 'BM_LegacyImport_10kMessages_BareAttachCopy'],
    read: (m) => {
      const ours = timeMs(m.BM_LegacyImport_10kMessages);
      const bare = timeMs(m.BM_LegacyImport_10kMessages_BareAttachCopy);
      return row('legacy import, 10k messages', ms(ours), `ATTACH + INSERT…SELECT ${ms(bare)}`, ours / bare, '1.5x');
    },
  },
  {
    runs: ['BM_LegacyImport_100kMessages', 'BM_LegacyImport_100kMessages_OneJob',
           'BM_LegacyImport_100kMessages_BareInsertsOneTransaction', 'BM_LegacyImport_100kMessages_BareInsertsEach'],
    read: (m) => {
      const ours = m.BM_LegacyImport_100kMessages;
      const one = m.BM_LegacyImport_100kMessages_OneJob;
      const bare = timeMs(m.BM_LegacyImport_100kMessages_BareInsertsOneTransaction);
      const each = m.BM_LegacyImport_100kMessages_BareInsertsEach;
      return [
        row('legacy import, 100k messages', ms(timeMs(ours)), `INSERTs, one transaction ${ms(bare)}`, timeMs(ours) / bare, '1.5x'),
        row('  (an unrelated job\'s wait meanwhile)', `longest ${ms(ours.unrelated_job_longest_wait_ms)}`,
            `mean ${ms(ours.unrelated_job_mean_wait_ms)}`, null, '<= 20 ms'),
        row('  (as one database job)', ms(timeMs(one)), `INSERTs, one transaction ${ms(bare)}`, timeMs(one) / bare),
        row('  (beside INSERTs each its own commit)', ms(timeMs(ours)),
            `${ms(timeMs(each))}, from ${digits(each.rows_timed)} rows in ${ms(each.timed_ms)}`, timeMs(ours) / timeMs(each)),
      ];
    },
  },
  pair('document list with a query, 10,000', 'BM_DocumentListWithAQuery', 'BM_BareSelectOfTheDocuments', 'SELECT', '1.5x'),
  {
    runs: ['BM_TokenFlush10VsBarePostsInterleaved'],
    read: (m) => {
      const b = m.BM_TokenFlush10VsBarePostsInterleaved;
      return row('token flush, 10 rows (interleaved)', us(b.flush_us), `10 POSTs ${us(b.bare_us)}`, b.ratio, '1.5x');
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
        row('remote: agent update to its relay frame', lat(road.relay_median_ms, road.relay_p99_ms, ms),
            `to the window page ${lat(road.window_median_ms, road.window_p99_ms, ms)}`,
            road.relay_median_ms / road.window_median_ms, '≤ 1 ms added'),
        row('remote: bridge per foreign 2 KB event', us(bridge.bridged_us), `emit, no listener ${us(bridge.bare_emit_us)}`,
            bridge.bridged_us / bridge.bare_emit_us, '1.5x'),
        row('remote: signed frame check', us(check.check_us), `strict parse ${us(check.bare_parse_us)}`,
            check.check_us / check.bare_parse_us, '1.5x'),
        row('remote: history page of 100k messages', ms(page.page_ms), `indexed SELECT ${ms(page.bare_select_ms)}`,
            page.page_ms / page.bare_select_ms, '1.5x'),
      ];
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
    // One benchmark writes the archive, the bare zip and the sample round by round: medians.
    runs: ['BM_ExportArchive', 'BM_ExportSampleHoldsTheDatabaseThread', 'BM_ExportArchive_BareDeflateZip'],
    read: (m) => {
      const b = m.BM_ExportArchive;
      const ours = b.archive_ms;
      const bare = b.bare_zip_ms;
      const sample = b.sample_ms;
      const alone = timeMs(m.BM_ExportArchive_BareDeflateZip);
      return [
        row('diagnostics archive (timeline, report, zip)', ms(ours), `Deflate zip of the log ${ms(bare)}`, ours / bare, '2x'),
        row('  (beside the zip run on its own)', ms(ours), `Deflate zip of the log ${ms(alone)}`, ours / alone, '2x'),
        row('  (stages: timeline, entries, report, zip)',
            `${ms(b.timeline_ms)}, ${ms(b.entries_ms)}, ${ms(b.report_ms)}, ${ms(b.zip_ms)}`, `zip ${ms(bare)}`, b.zip_ms / bare),
        row('diagnostics export: sample + archive', ms(sample + ours), `2x zip + sample ${ms(2 * bare + sample)}`,
            (sample + ours) / (2 * bare + sample), '1x'),
        // A bound, not a ratio: the sample holds the one database thread, so no baseline can
        // make it shorter than the reads it is.
        row('diagnostics sample: database thread held', ms(timeMs(m.BM_ExportSampleHoldsTheDatabaseThread)),
            `sample inside the export ${ms(sample)}`, null, '< 1 s'),
      ];
    },
  },
];

const PACKAGES = [
  {
    runs: ['BM_PackageInstall_AgainstBareInterleaved'],
    read: (m) => {
      const b = m.BM_PackageInstall_AgainstBareInterleaved;
      return [
        row('package install file work (2,000 entries, interleaved)', ms(b.install_ms), `unzip ${ms(b.unzip_ms)}`,
            b.x_unzip, '1.5x'),
        row('  (beside the tools doing the same file work)', ms(b.install_ms),
            `unzip, cp -r, mv, rm -rf ${ms(b.tools_ms)}`, b.x_tools, '1.5x'),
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
            install.x_bare, '1.5x'),
        row('marketplace listing (200 repositories, side by side)', ms(listing.ours_ms), `one GET ${ms(listing.bare_ms)}`,
            listing.x_bare, '1.5x'),
      ];
    },
  },
  {
    runs: ['BM_WorkItemBatch200', 'BM_BareWorkItemListGet'],
    read: (m) => {
      const b = m.BM_WorkItemBatch200;
      return [
        row('TFS work item batch of 200 (side by side)', ms(b.batch_ms), `one GET + parse ${ms(b.bare_ms)}`, b.x_bare, '1.2x'),
        row('  (beside its own bare run)', ms(timeMs(b)), `one GET + parse ${ms(timeMs(m.BM_BareWorkItemListGet))}`,
            timeMs(b) / timeMs(m.BM_BareWorkItemListGet)),
      ];
    },
  },
  // Rates of benchmarks timed on the CPU would leave the waits out: times per download.
  pair('update download of 200 MiB, verified', 'BM_UpdateDownloadVerified', 'BM_BareStreamToAFile', 'stream to a file'),
  {
    runs: ['BM_UpdateProgressToAPage', 'BM_BareProgressFrames'],
    read: (m) => row('  (its progress events to a page)', `${ns(m.BM_UpdateProgressToAPage.ns_per_event)}/event`,
                     `a frame each, bare ${ns(m.BM_BareProgressFrames.ns_per_event)}/event`,
                     m.BM_UpdateProgressToAPage.ns_per_event / m.BM_BareProgressFrames.ns_per_event),
  },
  pair('announcement query of 100 pages', 'BM_AnnouncementQueryOf100Pages', 'BM_Bare100Gets', '100 GETs'),
  ratePair('archive check, SHA-512 of 100 MiB', 'BM_ArchiveCheckSha512', 'BM_Sha512sumProgram', 'sha512sum', 'bytes_per_second',
           mibS),
  {
    // One frame through the inbox and one through a bare Beast reader in every iteration.
    runs: ['BM_LumidexPushFrame_BackToBack_VsBare', 'BM_LumidexPushFrame_Settled_VsBare'],
    read: (m) => {
      const back = m.BM_LumidexPushFrame_BackToBack_VsBare;
      const settled = m.BM_LumidexPushFrame_Settled_VsBare;
      return [
        row('Lumidex push frame -> notification event (interleaved)', lat(back.p50_us, back.p99_us, us),
            `Beast read ${lat(back.bare_p50_us, back.bare_p99_us, us)}`, back.p50_ratio, '2x, < 1 ms'),
        row('  (inbox settled between frames)', lat(settled.p50_us, settled.p99_us, us),
            `Beast read ${lat(settled.bare_p50_us, settled.bare_p99_us, us)}`, settled.p50_ratio, '2x, < 1 ms'),
        // The same frames beside a Beast read on the bench's own thread, awake since it sent them.
        row('  (settled, beside a reader that never parks)', lat(settled.p50_us, settled.p99_us, us),
            `Beast read ${lat(settled.inline_bare_p50_us, settled.inline_bare_p99_us, us)}`, settled.inline_p50_ratio, ''),
      ];
    },
  },
  pair('dropped files: 50 MiB read', 'BM_LumidexReadDroppedFiles50MiB', 'BM_LumidexReadDroppedFiles50MiB_BareReadAndBase64',
       'read + base64'),
];

const AREAS = [
  ['the road of a turn', ROAD],
  ['agent protocol, events, transport, pool', AGENT],
  ['agent start, switch and what it is given', LAUNCH],
  ['window, files, git, terminal, results', WINDOW],
  ['stores, records, import, remote, diagnostics', STORES],
  ['packages, updates, services', PACKAGES],
];
const SHOWN = SET === 'road' ? AREAS.slice(0, 1) : AREAS;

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

// A run's name without its run options ("BM_Search/1/real_time" -> "BM_Search/1").
const OPTION = /^(iterations|min_time|min_warmup_time|repeats|threads):|^(real_time|manual_time|process_time)$/;
const benchName = (runName) => runName.split('/').filter((part) => !OPTION.test(part)).join('/');

/** Per benchmark (name and arguments), the median of each numeric field of its repetitions. */
function medians(results) {
  const by = new Map();
  for (const b of results.benchmarks) {
    if (b.run_type === 'aggregate' || b.error_occurred) continue;
    const name = benchName(b.run_name);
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

/** The table; a row with only `area` set starts an area's group. */
function table(rows) {
  const head = ['figure', 'Corvane', 'bare (same run)', 'ratio', 'goal'];
  const figures = rows.filter((r) => !r.area);
  const cells = figures.map((r) => [r.figure, r.ours, r.bare, r.ratio === null ? '—' : fmtRatio(r.ratio), r.goal]);
  const widths = head.map((h, i) => Math.max(h.length, ...cells.map((c) => c[i].length)));
  const line = (c) => c.map((x, i) => x.padEnd(widths[i])).join('  ').trimEnd();
  const out = [line(head), line(widths.map((w) => '-'.repeat(w)))];
  let next = 0;
  for (const r of rows) out.push(r.area ? `-- ${r.area}` : line(cells[next++]));
  return out.join('\n');
}

await mkdir(path.join(BUILD, 'bench'), { recursive: true });
const logFile = path.join(BUILD, 'bench', 'figures.log');
const resultsFile = RESULTS ? path.resolve(RESULTS) : path.join(BUILD, 'bench', 'figures.json');
const log = createWriteStream(logFile, { flags: RESULTS ? 'a' : 'w' });
const head = spawnSync('git', ['-C', root, 'log', '-1', '--format=%h %s'], { encoding: 'utf8' }).stdout.trim();
const loadBefore = load();
const started = Date.now();
const FIGURES = SHOWN.flatMap(([, figures]) => figures);
const read = new Set(FIGURES.flatMap((f) => f.runs));
// The road runs its own benchmarks only; the whole table runs everything the executable has.
const filter = SET === 'road' ? `^(${[...new Set([...read].map((n) => n.split('/')[0]))].join('|')})(/|$)` : '.';

if (!RESULTS) {
  console.log(`== the benchmarks${SET === 'road' ? ' of the road' : ''}, ${REPS} repetition(s) each (log: ${logFile})`);
  const status = await run(BENCH, [`--benchmark_filter=${filter}`, `--benchmark_repetitions=${REPS}`,
    `--benchmark_out=${resultsFile}`, '--benchmark_out_format=json'], log);
  if (status !== 0) console.log(`corvane_bench exited with status ${status}; see ${logFile}`);
}

let results;
try {
  // A counter with no value (the spread of figures that are all 0) is written as a bare NaN or
  // inf, which JSON has not: read as null.
  const text = await readFile(resultsFile, 'utf8');
  results = JSON.parse(text.replace(/(:\s*)-?(nan|inf|infinity)\b/gi, '$1null'));
} catch (e) {
  console.error(`no benchmark results in ${resultsFile}: ${e.message}`);
  process.exit(1);
}
const m = medians(results);
const rows = [];
for (const [area, figures] of SHOWN) {
  rows.push({ area });
  for (const f of figures) {
    const missing = f.runs.filter((n) => !m[n]);
    if (missing.length) {
      rows.push(row(`${f.runs[0]} ...`, 'no result', missing.join(', '), null));
      continue;
    }
    rows.push(...[f.read(m)].flat());
  }
}
// What ran (or failed) without a row to read it: a benchmark added without its row.
const ran = new Set(results.benchmarks.map((b) => benchName(b.run_name)));
const unread = SET === 'all' ? [...ran].filter((n) => !read.has(n)) : [];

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
const scriptFigures = scriptRows(scripts);
if (scriptFigures.length) rows.push({ area: 'the whole program (bench scripts)' }, ...scriptFigures);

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
if (unread.length) console.log(`benchmarks no row reads: ${unread.join(', ')}`);
for (const e of errors(results)) console.log(`failed: ${e}`);
for (const l of scripts) console.log(l);
log.end();
