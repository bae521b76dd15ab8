// End-to-end checks of a session's models as a daily user switches them, with the agent Corvane
// installs (its runtime from the real-agent suite's cache) and the mock model API on 127.0.0.1:
// an endpoint of four models of two windows (one a retired id) and one below the floor a switch
// can take.
//   - a "+" conversation whose picker is set to the smaller model before its first message
//     sends that message, under that model;
//   - after the first turn, a switch to each other endpoint model is carried by the next request;
//   - the context meter shows the window of the model in use; the model below the floor is not
//     offered;
//   - a first message refused before it went out (its model was taken off the endpoint
//     meanwhile) stands as not sent, also after the page is read again;
//   - a key the model API refuses (401) reads in Chinese and says where to mend it.

import { inPage, openProjectByPath } from './chat.mjs';
import { agentTurns, waitForRuntime } from './real-agent.mjs';
import { dailyUseSection } from './daily-use-start.mjs';

const MODELS = [
  { id: 'claude-sonnet-4-6', window: 200000 },
  { id: 'claude-haiku-4-5', window: 100000 },
  { id: 'claude-sonnet-4-5', window: 200000 },
  // A retired id the agent's native program would swap for its newest Opus unless told not to.
  { id: 'claude-opus-4-1', window: 200000 },
  { id: 'claude-tiny-1', window: 32000 },
];
const FIRST = 'Which model answers the first message?';
const TURNS = [
  { prompt: FIRST, model: 'claude-haiku-4-5', meter: '/100k' },
  { prompt: 'Answer on the second model.', model: 'claude-sonnet-4-5', meter: '/200k' },
  { prompt: 'Answer on the retired model.', model: 'claude-opus-4-1', meter: '/200k' },
  { prompt: 'Answer on the default model again.', model: 'claude-sonnet-4-6', meter: '/200k' },
];
const reply = (model) => `Answered by ${model}.`;
const REFUSED = 'This message never reaches the model.';
const KEY_REFUSED = 'Answer while the key is refused.';

/** Saves an endpoint on the mock with the models above, the first its default. */
async function endpointWithModels(h, page, mockApi) {
  const base = await mockApi.ready;
  const models = MODELS.map((m) => ({ id: m.id, name: m.id, contextWindow: m.window, isActive: true, source: 'manual', supportsImages: false, routingRole: 'balanced', supports1m: false }));
  const out = await h.pageIpc(
    page,
    new Function('call', `return (async () => {
      const record = { id: '', name: 'Mock API', url: ${JSON.stringify(base)}, apiKey: 'test-key', protocol: 'anthropic',
        status: 'unverified', latency: null, models: ${JSON.stringify(models)}, defaultModel: 'claude-sonnet-4-6', defaultSubagentModel: 'claude-sonnet-4-6' };
      const saved = await call('endpoint_save', { endpoint: record, set_as_default: true });
      if (!saved.ok) return saved;
      return call('settings_get_all', {});
    })()`),
    'endpoint set-up',
  );
  h.assert(out.ok && out.result.defaultModel === 'claude-sonnet-4-6', `the settings after the endpoint's set-up are ${JSON.stringify(out)}`);
  await page.reload({ waitUntil: 'load' });
  await h.waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list after the reload');
}

export async function dailyUseModelsSection(h) {
  const options = {
    beforeStart: async ({ base }) => {
      const turns = TURNS.map((t) => ({ when: t.prompt, replies: [{ text: reply(t.model) }] }));
      turns.push({ when: KEY_REFUSED, replies: [{ error: { status: 401, message: 'invalid x-api-key' } }] });
      const posted = await fetch(`${base}/__turns`, { method: 'POST', body: JSON.stringify(turns) });
      h.assert(posted.ok, `the mock refused the turns: ${posted.status}`);
    },
  };
  await dailyUseSection(h, 'daily-use-models', options, (s) => checks(h, s));
}

async function checks(h, { projectDir, mockApi, base, target, page, problems, shots, shot, corvane }) {
  const { check, assert, waitForTestId, withTimeout, missingGlyphs } = h;
  const { saved, idle, send } = agentTurns(corvane);
  const picker = '[data-testid="model-picker"]';
  const glyphsOk = async () => {
    const { missing } = await withTimeout(missingGlyphs(page), h.UI_TIMEOUT_MS, 'glyph check');
    assert(missing.length === 0, `missing glyphs: ${missing.slice(0, 10).join(', ')}`);
  };
  // The models the main requests of a prompt's turn were asked under (not the agent's side requests).
  const askedFor = async (prompt) =>
    (await (await fetch(`${base}/__requests`)).json())
      .filter((r) => r.path === '/v1/messages' && r.body.includes(prompt))
      .map((r) => JSON.parse(r.body))
      .filter((b) => Array.isArray(b.tools) && b.tools.length > 0)
      .map((b) => b.model);
  const choose = async (model) => {
    const value = await page.locator(picker).evaluate((el, id) => [...el.options].find((o) => o.value.endsWith(`\n${id}`))?.value ?? '', model);
    assert(value !== '', `the picker offers no ${model}`);
    await page.selectOption(picker, value);
  };
  const turn = async (t) => {
    await send(page, t.prompt);
    await saved(page, reply(t.model), `the answer to "${t.prompt}"`);
    await idle(page, `the turn of "${t.prompt}" over`);
    assert((await page.locator('[data-testid="send-failed"]').count()) === 0, 'a message stands as not sent');
    const asked = await askedFor(t.prompt);
    assert(asked.length > 0 && asked.every((m) => m === t.model), `"${t.prompt}" was asked under ${JSON.stringify(asked)}, not ${t.model}`);
    await waitForTestId(page, 'usage', inPage("(sel, v) => (document.querySelector(sel)?.textContent ?? '').endsWith(v)", t.meter), `the meter ending in ${t.meter}`);
  };

  await check(
    'daily-use-models: an endpoint of several models is saved, and the project opens',
    async () => {
      await page.goto(target.url, { waitUntil: 'load' });
      await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list');
      await waitForRuntime(h, page, h.UI_TIMEOUT_MS);
      await endpointWithModels(h, page, mockApi);
      await openProjectByPath(h, page, projectDir);
    },
    { isFatal: true },
  );

  await check('daily-use-models: the model picked before the first message is the one its request carries', async () => {
    await page.click(`[data-testid="project-row"][data-path="${projectDir}"] [data-testid="session-new"]`);
    await waitForTestId(page, 'chat-view', (sel) => document.querySelector(sel)?.dataset.session === '', 'the draft');
    await waitForTestId(page, 'model-picker', (sel) => (document.querySelector(sel)?.dataset.model ?? '') !== '', 'the picker of the draft');
    const offered = await page.locator(picker).evaluate((el) => [...el.options].map((o) => o.value.split('\n')[1]));
    assert(!offered.includes('claude-tiny-1'), `the picker offers a model below the floor: ${JSON.stringify(offered)}`);
    await choose(TURNS[0].model);
    await waitForTestId(page, 'model-picker', inPage('(sel, v) => document.querySelector(sel)?.dataset.model === v', TURNS[0].model), 'the picked model shown');
    await turn(TURNS[0]);
    await shot(page, 'picked-before-first-message');
    await glyphsOk();
  });

  for (const t of TURNS.slice(1)) {
    await check(`daily-use-models: after a turn, a switch to ${t.model} is carried by the next request`, async () => {
      await choose(t.model);
      await waitForTestId(page, 'model-picker', inPage('(sel, v) => document.querySelector(sel)?.dataset.model === v && !document.querySelector(sel).disabled', t.model), 'the switched model shown');
      const refused = await page.locator('[data-testid="model-error"]').count();
      assert(refused === 0, `the switch was refused: ${await page.locator('[data-testid="model-error"]').first().textContent().catch(() => '')}`);
      await turn(t);
      await shot(page, `switched-to-${t.model}`);
      await glyphsOk();
    });
  }

  await check('daily-use-models: a key the model API refuses reads in Chinese and names the endpoint key', async () => {
    await send(page, KEY_REFUSED);
    await waitForTestId(page, 'turn-error', (sel) => document.querySelector(sel) !== null, 'the turn error');
    await idle(page, 'the refused turn over');
    const shown = await page.locator('[data-testid="turn-error"] p').first().textContent();
    assert(shown.startsWith('模型 API 拒绝了端点的密钥（401）') && shown.includes('API 密钥'), `the error reads ${shown}`);
    await shot(page, 'key-refused');
    await glyphsOk();
  });

  await check('daily-use-models: a message refused before it went out stands as not sent after a reload', async () => {
    await page.click(`[data-testid="project-row"][data-path="${projectDir}"] [data-testid="session-new"]`);
    await waitForTestId(page, 'chat-view', (sel) => document.querySelector(sel)?.dataset.session === '', 'the draft');
    await choose(TURNS[0].model);
    // The picked model leaves the endpoint while the page still offers it.
    const dropped = await h.pageIpc(
      page,
      new Function('call', `return (async () => {
        const list = await call('endpoint_list', {});
        if (!list.ok) return list;
        const ep = list.result[0];
        return call('endpoint_save', { endpoint: { ...ep, apiKey: '', models: ep.models.filter((m) => m.id !== ${JSON.stringify(TURNS[0].model)}) }, set_as_default: true });
      })()`),
      'the model taken off the endpoint',
    );
    assert(dropped.ok, `the endpoint was not saved: ${JSON.stringify(dropped)}`);
    const before = (await (await fetch(`${base}/__requests`)).json()).length;
    await send(page, REFUSED);
    await waitForTestId(page, 'send-failed', (sel) => document.querySelector(sel) !== null, 'the not-sent mark');
    const sid = await page.locator('[data-testid="chat-view"]').getAttribute('data-session');
    await page.reload({ waitUntil: 'load' });
    await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list after the reload');
    await page.click(`[data-testid="session-row"][data-id="${sid}"] [data-testid="session-link"]`);
    await waitForTestId(page, 'send-failed', inPage("(sel, v) => [...document.querySelectorAll(sel)].some((el) => el.closest('[data-role=user]')?.textContent.includes(v))", REFUSED), 'the not-sent mark after the reload');
    const after = (await (await fetch(`${base}/__requests`)).json()).filter((r) => r.path === '/v1/messages' && r.body.includes(REFUSED));
    assert(after.length === 0, `the refused message reached the model API ${after.length} times (${before} requests before)`);
    await shot(page, 'refused-send-after-reload');
    await glyphsOk();
  });

  await check('daily-use-models: the page logged no errors', async () => {
    assert(problems.length === 0, problems.join('\n'));
    h.log(`# daily-use-models screenshots: ${shots.length} under ${h.artifacts}`);
  });
}
