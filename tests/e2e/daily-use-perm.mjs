// End-to-end checks of the permission card as a daily user meets it, with the agent Corvane
// installs (its runtime from the real-agent suite's cache) and the mock model API on 127.0.0.1:
//   - the number key 1 answers the card while the composer has the focus, and the digit never
//     lands in the composer's text;
//   - a write the user refused reads "已拒绝" on its tool card, not "失败", and is not written;
//   - after "allow all edits during this session" the session says that edits are approved
//     without asking (the next write needs no card), and "恢复逐次询问" puts the agent back into
//     its asking mode: the write after it asks again.

import { access, readFile } from 'node:fs/promises';
import path from 'node:path';
import { openProjectByPath, useMockEndpoint } from './chat.mjs';
import { agentTurns, waitForRuntime } from './real-agent.mjs';
import { dailyUseSection } from './daily-use-start.mjs';

const exists = (file) => access(file).then(() => true, () => false);

/** One turn of the mock: the agent writes `name` with `content`, then says `done`. */
function writeTurn(projectDir, when, name, done) {
  return {
    when,
    replies: [
      { tool: { id: `toolu_perm_${name.replace(/\W/g, '_')}`, name: 'Write', input: { file_path: path.join(projectDir, name), content: `${name}\n` } } },
      { text: done },
    ],
  };
}

function turns(projectDir) {
  return [
    writeTurn(projectDir, 'Write the keyed note.', 'keyed.txt', 'The keyed note is written.'),
    writeTurn(projectDir, 'Write the refused note.', 'refused.txt', 'The refused note was not written.'),
    writeTurn(projectDir, 'Write the first free note.', 'free-1.txt', 'The first free note is written.'),
    writeTurn(projectDir, 'Write the second free note.', 'free-2.txt', 'The second free note is written.'),
    writeTurn(projectDir, 'Write the asked note.', 'asked.txt', 'The asked note is written.'),
  ];
}

export async function dailyUsePermSection(h) {
  const options = {
    viewport: { width: 1280, height: 860 },
    beforeStart: async ({ base, projectDir }) => {
      const posted = await fetch(`${base}/__turns`, { method: 'POST', body: JSON.stringify(turns(projectDir)) });
      h.assert(posted.ok, `the mock refused the turns: ${posted.status}`);
    },
  };
  await dailyUseSection(h, 'daily-use-perm', options, (s) => checks(h, s));
}

async function checks(h, { projectDir, mockApi, target, page, problems, shots, shot, corvane }) {
  const { check, assert, log, waitForTestId, withTimeout, missingGlyphs } = h;
  const { waitTurn, saved, idle, send, permissionCard, answer } = agentTurns(corvane);
  const glyphsOk = async (page) => {
    const { texts, checked, missing } = await withTimeout(missingGlyphs(page), h.UI_TIMEOUT_MS, 'glyph check');
    assert(texts > 0 && checked > 0 && missing.length === 0, `missing glyphs: ${missing.slice(0, 10).join(', ')}`);
  };
  const toolCard = (page, file) =>
    waitTurn(page, `the tool card of ${file} ended`, (f) => [...document.querySelectorAll('[data-testid="tool-card"]')].some((c) => c.textContent.includes(f) && ['completed', 'failed'].includes(c.dataset.status)), file);
  const statusOf = (page, file) =>
    page.evaluate((f) => [...document.querySelectorAll('[data-testid="tool-card"]')].reverse().find((c) => c.textContent.includes(f))?.querySelector('[data-testid="tool-status"]')?.textContent ?? null, file);

  {

    await check(
      'daily-use-perm: the project opens with the mock endpoint',
      async () => {
        await page.goto(target.url, { waitUntil: 'load' });
        await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list');
        await waitForRuntime(h, page, h.UI_TIMEOUT_MS);
        await useMockEndpoint(h, page, mockApi);
        await openProjectByPath(h, page, projectDir);
      },
      { isFatal: true },
    );

    await check('daily-use-perm: the key 1 in the composer answers the card and the digit stays out of the text', async () => {
      await send(page, 'Write the keyed note.');
      await permissionCard(page, 'Write');
      await page.focus('[data-testid="composer-input"]');
      await shot(page, 'card-waiting');
      await page.keyboard.press('1');
      await waitTurn(page, 'the card gone after the key', (sel) => document.querySelector(sel) === null, '[data-testid="permission-card"]');
      await saved(page, 'The keyed note is written.', 'the turn after the key');
      await idle(page, 'the keyed turn closed');
      const text = await page.inputValue('[data-testid="composer-input"]');
      assert(text === '', `the composer holds ${JSON.stringify(text)}`);
      assert(await exists(path.join(projectDir, 'keyed.txt')), 'the allowed write did not happen');
      await shot(page, 'card-answered-by-key');
    });

    await check('daily-use-perm: a refused write reads "已拒绝" on its tool card and is not written', async () => {
      await send(page, 'Write the refused note.');
      await permissionCard(page, 'Write');
      await answer(page, 'reject_once');
      await toolCard(page, 'refused.txt');
      await saved(page, 'The refused note was not written.', 'the turn after the refusal');
      await idle(page, 'the refused turn closed');
      const status = await statusOf(page, 'refused.txt');
      assert(status === '已拒绝', `the refused tool reads ${status}`);
      assert(!(await exists(path.join(projectDir, 'refused.txt'))), 'the refused write happened');
      await shot(page, 'write-refused');
      await glyphsOk(page);
    });

    await check('daily-use-perm: after "allow all edits" the session shows that edits are approved, and the next write asks nothing', async () => {
      await send(page, 'Write the first free note.');
      await permissionCard(page, 'Write');
      await answer(page, 'allow_always');
      await saved(page, 'The first free note is written.', 'the turn after allow-all-edits');
      await idle(page, 'the first free turn closed');
      const bar = await waitForTestId(page, 'auto-edits', (sel) => document.querySelector(sel) !== null, 'the auto-approved edits bar');
      const text = await bar.textContent();
      assert(text.includes('文件编辑已自动允许') && text.includes('恢复逐次询问'), `the bar reads ${text}`);
      await send(page, 'Write the second free note.');
      await saved(page, 'The second free note is written.', 'the write without a card');
      await idle(page, 'the second free turn closed');
      assert(await exists(path.join(projectDir, 'free-2.txt')), 'the auto-approved write did not happen');
      await shot(page, 'edits-auto-approved');
      await glyphsOk(page);
    });

    await check('daily-use-perm: "恢复逐次询问" ends it: the bar goes and the next write asks again', async () => {
      await page.click('[data-testid="auto-edits-end"]');
      await waitTurn(page, 'the bar gone', (sel) => document.querySelector(sel) === null, '[data-testid="auto-edits"]');
      await send(page, 'Write the asked note.');
      await permissionCard(page, 'Write');
      await shot(page, 'asks-again');
      assert(!(await exists(path.join(projectDir, 'asked.txt'))), 'the write happened before the answer');
      await answer(page, 'allow_once');
      await saved(page, 'The asked note is written.', 'the turn after asking again');
      await idle(page, 'the asked turn closed');
      assert((await readFile(path.join(projectDir, 'asked.txt'), 'utf8')) === 'asked.txt\n', 'the asked write did not happen');
    });

    await check('daily-use-perm: the page logged no errors', async () => {
      assert(problems.length === 0, problems.join('\n'));
      log(`# daily-use-perm screenshots: ${shots.length} under ${h.artifacts}`);
    });
  }
}
