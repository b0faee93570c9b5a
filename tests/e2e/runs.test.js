// Runs in progress: the queue, "立即发送", stopping, and two conversations
// streaming at once.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const H = require('./harness');

let browser;
before(async () => { browser = await H.launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

const never = (fake) => H.baseConfig(fake, { agent: { confirm_mode: 'never' } });

test('messages queued while a run streams; "立即发送" goes in after the tool step, the rest at the end', async () => {
  await H.withStack({ config: never }, async ({ fake, talvi }) => {
    const page = await H.openPage(browser, talvi);
    // Step 1 is slow: text first, the tool call only after 8 s.
    const slowTool = H.sse.tools([{ id: 'call_q', name: 'run_shell', args: { command: 'echo step' } }], '先看一下…');
    slowTool.sse[1].delay_ms = 8000;
    await fake.script(slowTool, H.sse.text('收到第一条'), H.sse.text('收到第二条'));
    await H.sendMessage(page, '开始任务');
    await page.locator('.msg.bot', { hasText: '先看一下…' }).waitFor();
    await page.waitForFunction(() => [...RUNS.values()].some((r) => r.sid));

    // While running, Enter queues; the send button is a stop button when the input is empty.
    await page.locator('#sendBtn[title="停止"]').waitFor();
    await H.sendMessage(page, '第一条插队消息');
    await H.sendMessage(page, '第二条排队消息');
    const items = page.locator('#queue .qitem');
    await items.nth(1).waitFor();
    assert.deepEqual(await items.locator('.qtext').allTextContents(), ['第一条插队消息', '第二条排队消息']);
    assert.equal(await page.locator('#input').inputValue(), '');
    await items.first().getByRole('button', { name: '立即发送' }).click();
    await items.first().locator('.qnow', { hasText: '下一步发送' }).waitFor();
    assert.equal(await items.first().locator('span').first().textContent(), '⚡');
    await H.screenshot(page, 'queue-light');

    await H.waitIdle(page);
    const chats = await fake.waitChats(3);
    assert.equal(H.lastUserMessage(chats[1]).content, '第一条插队消息');
    assert.ok(chats[1].messages.some((m) => m.role === 'tool' && m.tool_call_id === 'call_q'));
    assert.equal(H.lastUserMessage(chats[2]).content, '第二条排队消息');
    assert.equal(await items.count(), 0);
    const users = await page.locator('.msg.user .bubble').allTextContents();
    assert.deepEqual(users, ['开始任务', '第一条插队消息', '第二条排队消息']);
    const text = await page.locator('#chat').textContent();
    assert.ok(text.includes('收到第一条') && text.includes('收到第二条'));
    assert.deepEqual(page.errors, []);
  });
});

test('a queued message cancelled with "✕" returns to the input; stop ends the run', async () => {
  await H.withStack({ config: never }, async ({ fake, talvi }) => {
    const page = await H.openPage(browser, talvi);
    await fake.script(H.sse.slow('正在慢慢回答', 60000, '永远到不了'));
    await H.sendMessage(page, '慢一点');
    await page.locator('.msg.bot', { hasText: '正在慢慢回答' }).waitFor();
    await page.waitForFunction(() => [...RUNS.values()].some((r) => r.sid));

    await H.sendMessage(page, '算了不发了');
    await page.locator('#queue .qitem').waitFor();
    await page.locator('#queue .qitem').getByRole('button', { name: '✕' }).click();
    await page.locator('#queue .qitem').waitFor({ state: 'detached' });
    assert.equal(await page.locator('#input').inputValue(), '算了不发了');

    // Images cannot be queued.
    await page.evaluate(() => { PICS.push({ mime: 'image/png', data: '', url: '' }); });
    await page.locator('#input').press('Enter');
    await page.locator('.toast', { hasText: '任务进行中只能排队文字，图片请等这一轮结束后再发' }).waitFor();
    await page.evaluate(() => { PICS = []; });

    await page.locator('#input').fill('');
    const started = Date.now();
    await page.locator('#sendBtn[title="停止"]').click();
    await H.waitIdle(page);
    const took = Date.now() - started;
    await page.locator('.msg.bot .warn', { hasText: '⚠️ 已停止' }).waitFor();
    assert.ok(took < 30000, 'stopped after ' + took + ' ms');
    const [s] = await talvi.api('/api/sessions');
    const stored = await talvi.api('/api/sessions/' + s.id);
    const last = stored.messages[stored.messages.length - 1];
    assert.equal(last.role, 'assistant');
    assert.equal(last.content, '正在慢慢回答\n\n（已停止）');
    assert.deepEqual(page.errors, []);
  });
});

test('two conversations stream at once; switching keeps both streams going', async () => {
  await H.withStack({ config: never }, async ({ fake, talvi }) => {
    const page = await H.openPage(browser, talvi);
    await fake.script(H.sse.slow('甲开始', 15000, '甲结束'), H.sse.slow('乙开始', 4000, '乙结束'));
    await H.sendMessage(page, '对话甲');
    await page.locator('.msg.bot', { hasText: '甲开始' }).waitFor();
    await page.locator('.srow', { hasText: '对话甲' }).waitFor();

    await page.locator('#newChatBtn').click();
    await page.locator('.empty').waitFor();
    await H.sendMessage(page, '对话乙');
    await page.locator('.msg.bot', { hasText: '乙开始' }).waitFor();
    assert.equal(await page.evaluate(() => RUNS.size), 2);
    await page.locator('.srow', { hasText: '对话乙' }).waitFor();
    await page.waitForFunction(() => document.querySelectorAll('#sessionList .srow .spin').length === 2);
    assert.equal(await page.locator('#chat').textContent().then((t) => t.includes('甲开始')), false);
    await H.screenshot(page, 'two-runs-light');

    // Back to 甲 while both run: its nodes come back and keep growing.
    await page.locator('.srow', { hasText: '对话甲' }).click();
    await page.locator('#chat .msg.bot', { hasText: '甲开始' }).waitFor();
    assert.equal(await page.locator('#convTitle').textContent(), '对话甲');
    // 乙 finishes off screen.
    await page.locator('.toast', { hasText: '「对话乙」已完成' }).waitFor();
    await page.locator('#chat .msg.bot', { hasText: '甲结束' }).waitFor();
    await H.waitIdle(page);

    await page.locator('.srow', { hasText: '对话乙' }).click();
    await page.locator('#chat .msg.bot', { hasText: '乙结束' }).waitFor();
    assert.equal(await page.locator('#chat .msg.user').count(), 1);
    assert.deepEqual(page.errors, []);
  });
});
