// The daily-use suite: a day's work in the window with the agent Corvane installs, its model API
// the mock on 127.0.0.1, in sections that each run their own Corvane and page (daily-use-*.mjs,
// started by daily-use-start.mjs). The runtime comes from the real-agent suite's cache, which is
// checked (and filled when cold) once before the first section.
//
//   CORVANE_E2E_RUNTIME_CACHE  the runtime cache (see tests/peers/runtime-cache.mjs)

import { provision, REAL_AGENT_SUITE_TIMEOUT_MS } from './real-agent.mjs';
import { runtimeCacheDir } from '../peers/runtime-cache.mjs';
import { runSections } from './daily-use-start.mjs';
import { dailyUseWorkSection } from './daily-use-work.mjs';
import { dailyUsePanelSection } from './daily-use-panel.mjs';
import { dailyUseFirstSection } from './daily-use-first.mjs';
import { dailyUseLiveSection } from './daily-use-live.mjs';
import { dailyUseTextsSection } from './daily-use-texts.mjs';
import { dailyUsePermSection } from './daily-use-perm.mjs';
import { dailyUseHistorySection } from './daily-use-history.mjs';
import { dailyUseModelsSection } from './daily-use-models.mjs';

const SECTIONS = [
  ['daily-use', dailyUseWorkSection],
  ['daily-use-panel', dailyUsePanelSection],
  ['daily-use-first', dailyUseFirstSection],
  ['daily-use-live', dailyUseLiveSection],
  ['daily-use-texts', dailyUseTextsSection],
  ['daily-use-perm', dailyUsePermSection],
  ['daily-use-history', dailyUseHistorySection],
  ['daily-use-models', dailyUseModelsSection],
];

// The provisioning's limit once, and five minutes for each section.
export const DAILY_USE_TIMEOUT_MS = REAL_AGENT_SUITE_TIMEOUT_MS + (SECTIONS.length - 1) * 300_000;

export async function dailyUseSuite(h) {
  await provision(h, runtimeCacheDir());
  // CORVANE_E2E_DAILY_USE (comma-separated section names) runs only those sections.
  const only = process.env.CORVANE_E2E_DAILY_USE?.split(',').map((x) => x.trim());
  await runSections(h, only ? SECTIONS.filter(([name]) => only.includes(name)) : SECTIONS);
}
