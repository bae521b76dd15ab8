// End-to-end checks of the window's own words as a daily user reads them, with the agent Corvane
// installs (its runtime from the real-agent suite's cache) and the mock model API on 127.0.0.1:
//   - a session still carrying the stored default title reads "新会话" in the sidebar and header;
//   - an answer's footer counts "词元", an MCP tool's JSON result reads indented and folds;
//   - the trace view names event types, statuses and reasons in Chinese, its JSON folds;
//   - a manual compaction asked for in the window is listed with its local time to the second,
//     its instructions and its figures, and the conversation is marked where it happened.
// Each screen is checked for missing glyphs and for English words outside code and file names.

import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { openProjectByPath, useMockEndpoint } from './chat.mjs';
import { agentTurns, waitForRuntime } from './real-agent.mjs';
import { dailyUseSection } from './daily-use-start.mjs';

const MCP_SERVER = 'werkzeug';
const INSTRUCTIONS = '保留问候文件的内容';
const SUMMARY = { text: '<summary>\n用户让智能体查看了项目状态并写好了问候文件。\n</summary>' };

function turns(projectDir) {
  return [
    {
      when: '查看项目状态。',
      replies: [{ tool: { id: 'toolu_texts_status', name: `mcp__${MCP_SERVER}__status`, input: { project: 'daily' } } }, { text: '项目状态已查看。' }],
    },
    {
      when: '写入问候文件。',
      replies: [{ tool: { id: 'toolu_texts_write', name: 'Write', input: { file_path: path.join(projectDir, 'greeting.txt'), content: '你好\n' } } }, { text: '问候文件已写好。' }],
    },
    { when: INSTRUCTIONS, replies: [SUMMARY] },
    { when: INSTRUCTIONS, side: true, replies: [SUMMARY] },
    { when: 'summary', replies: [SUMMARY] },
    { when: 'summary', side: true, replies: [SUMMARY] },
    { when: '压缩之后。', replies: [{ text: '压缩之后的回答。' }] },
  ];
}

/**
 * The English words a region of the page shows outside code, preformatted text and file names
 * (a chip of a path, a tool's title naming its file). `allowed` names the product's and the
 * tools' own names, which stay as they are.
 */
function englishIn(page, selector, allowed) {
  return page.evaluate(
    ([sel, ok]) => {
      const words = [];
      for (const root of document.querySelectorAll(sel)) {
        const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          const el = n.parentElement;
          if (!el || el.closest('code, pre, .path-chip, .tool-title, .model-name, .model-picker, [data-testid="compaction-op-instructions"]')) continue;
          if (!el.checkVisibility?.()) continue;
          for (const w of n.textContent.match(/[A-Za-z][A-Za-z_]+/g) ?? []) if (!ok.includes(w)) words.push(w);
        }
      }
      return words;
    },
    [selector, allowed],
  );
}

export async function dailyUseTextsSection(h) {
  const options = {
    viewport: { width: 1400, height: 900 },
    setup: ({ projectDir }) => writeFile(path.join(projectDir, 'README.md'), '# 日常项目\n'),
    beforeStart: async ({ base, projectDir }) => {
      const posted = await fetch(`${base}/__turns`, { method: 'POST', body: JSON.stringify(turns(projectDir)) });
      h.assert(posted.ok, `the mock refused the turns: ${posted.status}`);
    },
  };
  await dailyUseSection(h, 'daily-use-texts', options, (s) => checks(h, s));
}

async function checks(h, { projectDir, mockApi, base, target, page, problems, shots, shot, corvane }) {
  const { check, assert, log, waitForTestId, withTimeout, missingGlyphs, pageIpc } = h;
  const { waitTurn, saved, idle, send, permissionCard, answer } = agentTurns(corvane);
  const screenOk = async (page, selector, allowed = []) => {
    const { texts, checked, missing } = await withTimeout(missingGlyphs(page), h.UI_TIMEOUT_MS, 'glyph check');
    assert(texts > 0 && checked > 0 && missing.length === 0, `missing glyphs: ${missing.slice(0, 10).join(', ')}`);
    const english = await englishIn(page, selector, ['Corvane', 'MCP', ...allowed]);
    assert(english.length === 0, `English outside code in ${selector}: ${english.slice(0, 20).join(', ')}`);
  };

  {

    await check(
      'daily-use-texts: a session with the stored default title reads "新会话" in the sidebar and the header',
      async () => {
        await page.goto(target.url, { waitUntil: 'load' });
        await waitForTestId(page, 'project-list', (sel) => document.querySelector(sel)?.dataset.loaded === 'true', 'the project list');
        await waitForRuntime(h, page, h.UI_TIMEOUT_MS);
        await useMockEndpoint(h, page, mockApi);
        const server = { command: process.execPath, args: [path.join(h.peersDir, 'mcp-test-server.mjs')] };
        const mcp = await pageIpc(
          page,
          new Function('call', `return call('mcp_server_save', { config: { id: ${JSON.stringify(MCP_SERVER)}, enabled: true, source: 'local', spec: ${JSON.stringify(server)}, runtime: { state: 'unloaded', reloadRequired: false, lastRuntimeAt: null, error: null } } })`),
          'mcp_server_save',
        );
        assert(mcp.ok, `the MCP set-up answered ${JSON.stringify(mcp)}`);
        await openProjectByPath(h, page, projectDir);
        const sessionId = await page.locator('[data-testid="chat-view"]').getAttribute('data-session');
        const stored = await pageIpc(page, new Function('call', `return call('session_get', { session_id: ${JSON.stringify(sessionId)} })`), 'session_get');
        const storedSession = stored.ok ? (typeof stored.result === 'string' ? JSON.parse(stored.result) : stored.result) : undefined;
        const storedTitle = storedSession?.title ?? storedSession?.session?.title;
        const sidebar = await page.locator('[data-testid="session-title"]').first().textContent();
        const header = await page.locator('[data-testid="chat-title"]').textContent();
        assert(sidebar === '新会话' && header === '新会话', `the sidebar reads ${sidebar}, the header ${header} (stored: ${storedTitle})`);
        log(`# daily-use-texts: the stored title is ${JSON.stringify(storedTitle)}, shown as ${JSON.stringify(sidebar)}`);
        await shot(page, 'default-title');
        await screenOk(page, '[data-testid="session-title"], [data-testid="chat-title"]');
        // The stored default shows nowhere: not in the page, not in the export or its file name.
        assert(!(await page.evaluate(() => document.body.innerText)).includes('New Chat'), 'the page shows "New Chat"');
        const exported = await pageIpc(page, new Function('call', `return call('session_export_markdown', { id: ${JSON.stringify(sessionId)} })`), 'session_export_markdown');
        assert(exported.ok && exported.result.startsWith('# 新会话\n') && !exported.result.includes('New Chat'), `the export reads ${JSON.stringify(exported).slice(0, 200)}`);
      },
      { isFatal: true },
    );

    await check("daily-use-texts: an answer's footer counts 词元 and an MCP tool's JSON result reads indented in a fold", async () => {
      await send(page, '查看项目状态。');
      await permissionCard(page, 'the MCP tool');
      await answer(page, 'allow_once');
      await saved(page, '项目状态已查看。', 'the answer after the MCP tool');
      await idle(page, 'the turn closed');
      const facts = await page.locator('[data-testid="message"][data-role="assistant"] .message-facts').last().textContent();
      assert(/[\d,]+ 词元/.test(facts) && !/tokens/i.test(facts), `the footer reads ${facts}`);
      const card = page.locator(`[data-testid="tool-card"][data-tool*="status"]`).last();
      await card.locator('.tool-head').click();
      const output = card.locator('[data-testid="tool-output"][data-json="true"]');
      await output.waitFor({ timeout: h.UI_TIMEOUT_MS });
      const shown = await output.locator('pre').textContent();
      assert(shown.includes('\n  "files": 2') && shown.includes('"README.md"'), `the result reads ${shown}`);
      assert((await output.locator('summary').textContent()).startsWith('结果数据（'), 'the fold has no Chinese summary');
      await shot(page, 'mcp-json-result');
      // The footer also names the model by its id, which stays as it is.
      await screenOk(page, '[data-testid="tool-card"] .tool-status, [data-testid="tool-output"] summary');
      await output.locator('summary').click();
      assert(!(await output.evaluate((d) => d.open)), 'the JSON did not fold');
    });

    await check('daily-use-texts: the trace view names event types, statuses and reasons in Chinese; a row\'s JSON reads indented in a fold', async () => {
      await send(page, '写入问候文件。');
      await permissionCard(page, 'Write');
      await answer(page, 'allow_once');
      await saved(page, '问候文件已写好。', 'the answer after the write');
      await idle(page, 'the turn closed');
      const open = await page.locator('[data-testid="project-panel"]').getAttribute('data-tab');
      if (open !== 'trace') await page.click('[data-testid="project-tab-trace"]');
      await waitForTestId(page, 'trace-row', (sel) => [...document.querySelectorAll(sel)].some((r) => r.dataset.eventType === 'turn/end'), 'the trace rows');
      const raw = await page.locator('[data-testid="trace-row"] code.trace-type, [data-testid="trace-row"] code.trace-status').allTextContents();
      assert(raw.length === 0, `trace words without a Chinese name: ${raw.join(', ')}`);
      const types = await page.locator('[data-testid="trace-row"] .trace-type').allTextContents();
      assert(types.includes('回合结束') && types.includes('工具调用'), `the types read ${[...new Set(types)].join(', ')}`);
      const row = page.locator('[data-testid="trace-row"][data-event-type="turn/end"]').last();
      await row.locator('.trace-row-button').click();
      const fold = await waitForTestId(page, 'trace-detail-summary-fold', (sel) => document.querySelector(sel) !== null, 'the folded summary');
      assert((await fold.locator('pre').textContent()).includes('\n  "'), 'the summary is not indented');
      await shot(page, 'trace-words');
      // A row's label names the tool by its identifier and the agent's own title of the call.
      const labels = await page.locator('[data-testid="trace-row"] .trace-label').allTextContents();
      assert(!labels.some((l) => l.includes('Preparing')), `a label reads ${labels.find((l) => l.includes('Preparing'))}`);
      const ends = await page.locator('[data-testid="trace-row"][data-event-type="turn/end"] .trace-label').allTextContents();
      assert(ends.length > 0 && ends.every((l) => l === '回合完成'), `the turn ends read ${ends.join(', ')}`);
      await screenOk(page, '[data-testid="trace-row"] .trace-type, [data-testid="trace-row"] .trace-status, [data-testid="trace-detail"] .trace-detail-head, [data-testid="trace-detail"] summary, [data-testid="trace-detail"] h4');
    });

    await check('daily-use-texts: a manual compaction is listed with its local time to the second, its instructions and figures, and marked in the conversation', async () => {
      await page.click('[data-testid="compact-open"]');
      await page.fill('[data-testid="compact-instructions"]', INSTRUCTIONS);
      await page.click('[data-testid="compact-submit"]');
      await waitTurn(page, 'the compaction closed', (sel) => document.querySelector(sel) !== null, '[data-testid="compaction-closed"]');
      await page.click('[data-testid="compaction-dismiss"]');
      await page.click('[data-testid="compaction-history"] summary');
      const op = page.locator('[data-testid="compaction-op"]').last();
      const time = await op.locator('[data-testid="compaction-op-time"]').textContent();
      assert(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(time), `the time reads ${time}`);
      const iso = await op.locator('[data-testid="compaction-op-time"]').getAttribute('datetime');
      const d = new Date(iso);
      assert(Number(time.slice(11, 13)) === d.getHours() && Number(time.slice(17, 19)) === d.getSeconds(), `${time} is not ${iso} in local time`);
      const instructions = await op.locator('[data-testid="compaction-op-instructions"]').textContent();
      assert(instructions === `说明：${INSTRUCTIONS}`, `the instructions read ${instructions}`);
      const figures = await op.locator('[data-testid="compaction-op-tokens"]').textContent();
      assert(/^压缩前 [\d,]+ 词元 → 压缩后 [\d,]+ 词元$/.test(figures), `the figures read ${figures}`);
      await waitTurn(page, 'the marker in the conversation', (sel) => document.querySelector(sel) !== null, '[data-testid="compaction-marker"]');
      // Before the next prompt it follows the last answer, even while that answer keeps the live turn's place.
      const follows = await page.evaluate(() => {
        const marker = document.querySelector('[data-testid="compaction-marker"]');
        const answer = [...document.querySelectorAll('[data-testid="message"], [data-testid="live-turn"]')].find((m) => m.textContent.includes('问候文件已写好。'));
        return Boolean(marker && answer && answer.compareDocumentPosition(marker) & Node.DOCUMENT_POSITION_FOLLOWING);
      });
      assert(follows, 'the marker does not follow the last answer');
      await shot(page, 'compaction-history');
      await send(page, '压缩之后。');
      await saved(page, '压缩之后的回答。', 'the answer after the compaction');
      await idle(page, 'the turn after the compaction closed');
      // The marker sits between the turns before the compaction and the one after it.
      const order = await page.evaluate(() => {
        const rows = [...document.querySelectorAll('[data-testid="message-list"] .message-row')];
        const at = (pred) => rows.findIndex(pred);
        return {
          marker: at((r) => r.querySelector('[data-testid="compaction-marker"]') !== null),
          before: at((r) => r.textContent.includes('问候文件已写好。')),
          after: at((r) => r.textContent.includes('压缩之后。')),
        };
      });
      assert(order.before >= 0 && order.before < order.marker && order.marker <= order.after, `the rows read ${JSON.stringify(order)}`);
      await page.locator('[data-testid="compaction-marker"]').scrollIntoViewIfNeeded();
      await shot(page, 'compaction-marker');
      await screenOk(page, '[data-testid="compaction-panel"], [data-testid="compaction-marker"]');
    });

    await check('daily-use-texts: the page logged no errors', async () => {
      assert(problems.length === 0, problems.join('\n'));
      log(`# daily-use-texts screenshots: ${shots.length} under ${h.artifacts}`);
    });
  }
}
