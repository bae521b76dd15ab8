// End-to-end check of a new conversation's first send as a daily user meets it, with the agent
// Corvane installs (its runtime from the real-agent suite's cache) and the mock model API on
// 127.0.0.1: with an endpoint saved but no default model chosen in the settings, the "+" of the
// sidebar opens a draft whose header already offers the endpoint's models; the first message
// goes out on the model the header shows, and the model API is asked under that model.

import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { openProjectByPath } from './chat.mjs';
import { agentTurns, waitForRuntime } from './real-agent.mjs';
import { dailyUseSection } from './daily-use-start.mjs';

const PROMPT = 'Which model answers the first message?';
const REPLY = 'The model shown in the header answers.';

/** Saves an endpoint on the mock with its discovered models and leaves the default model unset. */
async function endpointWithoutDefault(h, page, mockApi) {
  const base = await mockApi.ready;
  const out = await h.pageIpc(
    page,
    new Function('call', `return (async () => {
      const record = { id: '', name: 'Mock API', url: ${JSON.stringify(base)}, apiKey: 'test-key', protocol: 'anthropic',
        status: 'unverified', latency: null, models: [], defaultModel: '', defaultSubagentModel: '' };
      const saved = await call('endpoint_save', { endpoint: record, set_as_default: false });
      if (!saved.ok) return saved;
      const models = await call('endpoint_discover_models', { id: saved.result.id });
      if (!models.ok) return models;
      const made = await call('endpoint_save', { endpoint: { ...saved.result, apiKey: '', models: models.result }, set_as_default: false });
      if (!made.ok) return made;
      return call('settings_get_all', {});
    })()`),
    'endpoint set-up',
  );
  h.assert(out.ok && !out.result.defaultModel, `the settings after the endpoint's set-up are ${JSON.stringify(out)}`);
  await page.reload({ waitUntil: 'load' });
  await h.waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list after the reload');
}

export async function dailyUseFirstSection(h) {
  const options = {
    setup: ({ projectDir }) => writeFile(path.join(projectDir, 'README.md'), '# 第一条消息\n'),
    beforeStart: async ({ base }) => {
      const posted = await fetch(`${base}/__turns`, { method: 'POST', body: JSON.stringify([{ when: PROMPT, replies: [{ text: REPLY }] }]) });
      h.assert(posted.ok, `the mock refused the turns: ${posted.status}`);
    },
  };
  await dailyUseSection(h, 'daily-use-first', options, (s) => checks(h, s));
}

async function checks(h, { projectDir, mockApi, base, target, page, problems, shots, shot, corvane }) {
  const { check, assert, waitForTestId, withTimeout, missingGlyphs } = h;
  const { saved, idle, send } = agentTurns(corvane);

  {

    await check(
      'daily-use-first: an endpoint is saved and no default model chosen',
      async () => {
        await page.goto(target.url, { waitUntil: 'load' });
        await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list');
        await waitForRuntime(h, page, h.UI_TIMEOUT_MS);
        await endpointWithoutDefault(h, page, mockApi);
        await openProjectByPath(h, page, projectDir);
      },
      { isFatal: true },
    );

    let shown = null;
    await check("daily-use-first: the sidebar's new conversation shows the model picker before its first message", async () => {
      await page.click(`[data-testid="project-row"][data-path="${projectDir}"] [data-testid="session-new"]`);
      await waitForTestId(page, 'chat-view', (sel) => document.querySelector(sel)?.dataset.session === '', 'the draft');
      const picker = await waitForTestId(page, 'model-picker', (sel) => (document.querySelector(sel)?.dataset.model ?? '') !== '', 'the picker of the draft');
      shown = { model: await picker.getAttribute('data-model'), label: await picker.evaluate((el) => el.selectedOptions[0]?.textContent ?? '') };
      assert(shown.model === 'claude-sonnet-4-6', `the draft's picker shows ${JSON.stringify(shown)}`);
      await shot(page, 'draft-picker');
      const { missing } = await withTimeout(missingGlyphs(page), h.UI_TIMEOUT_MS, 'glyph check');
      assert(missing.length === 0, `missing glyphs: ${missing.slice(0, 10).join(', ')}`);
    });

    await check('daily-use-first: the first send goes out and is answered on the model the header shows', async () => {
      assert(shown, 'no model was shown');
      await send(page, PROMPT);
      await saved(page, REPLY, 'the answer of the first send');
      await idle(page, 'the first turn over');
      const notice = await page.locator('[data-testid="composer-notice"]').count();
      assert(notice === 0, `the composer shows a notice: ${await page.locator('[data-testid="composer-notice"]').first().textContent().catch(() => '')}`);
      const after = await page.locator('[data-testid="model-picker"]').getAttribute('data-model');
      assert(after === shown.model, `the header shows ${after} after the send, ${shown.model} before`);
      const requests = await (await fetch(`${base}/__requests`)).json();
      // The main requests of the scripted turn, not the agent's own side requests (a title, say).
      const asked = requests
        .filter((r) => r.path === '/v1/messages' && r.turn !== undefined)
        .map((r) => JSON.parse(r.body))
        .filter((b) => Array.isArray(b.tools) && b.tools.length > 0)
        .map((b) => b.model);
      assert(asked.length > 0 && asked.every((m) => m === shown.model), `the model API was asked under ${JSON.stringify(asked)}`);
      await shot(page, 'first-send-answered');
    });

    await check('daily-use-first: the page logged no errors', async () => {
      assert(problems.length === 0, problems.join('\n'));
      h.log(`# daily-use-first screenshots: ${shots.length} under ${h.artifacts}`);
    });
  }
}
