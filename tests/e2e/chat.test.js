// The conversation view: streamed Markdown, tool cards, approvals, reload of
// a stored conversation, and the empty view.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const H = require('./harness');

let browser;
before(async () => { browser = await H.launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

const ANSWER = [
  '# 结果',
  '',
  '这是 **粗体**、*斜体*、~~删除~~ 和 `行内代码`，链接 [示例](https://example.com/a?b=1&c=2) 与 https://example.org/x。',
  '',
  '- 第一项',
  '- 第二项',
  '  - 嵌套',
  '',
  '1. 一',
  '2. 二',
  '',
  '> 引用的话',
  '',
  '---',
  '',
  '| 名称 | 数量 |',
  '| --- | ---: |',
  '| 苹果 | 3 |',
  '| 香蕉 | 5 |',
  '',
  '```python',
  'print("<b>hi</b>")',
  '```',
  '',
  '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>',
  '[坏链接](javascript:window.__pwned=3)',
].join('\n');

test('a reply streams as Markdown with reasoning, code block, table; model text never becomes markup', async () => {
  await H.withStack({ config: (fake) => H.baseConfig(fake) }, async ({ fake, talvi }) => {
    const page = await H.openPage(browser, talvi);
    await page.locator('.empty h1').waitFor();
    assert.match(await page.locator('.empty h1').textContent(), /^(早上好|中午好|下午好|晚上好)$/);
    await page.locator('text=我可以聊天，也可以在你的电脑上执行命令、读写文件、查阅网页来完成任务。').waitFor();
    assert.deepEqual(await page.locator('.sugs button').allTextContents(),
      ['看看我的电脑配置和磁盘空间', '找出当前目录下最大的 5 个文件', '搜索今天的科技新闻并总结', '记住：我喜欢简洁的回答']);
    assert.equal(await page.locator('#input').getAttribute('placeholder'), '给岚舟发消息…');
    await page.locator('.side-empty', { hasText: '暂无历史对话' }).waitFor();
    await H.screenshot(page, 'empty-light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await H.screenshot(page, 'empty-dark');
    await page.emulateMedia({ colorScheme: 'light' });

    // The reply arrives in small pieces, slowly enough to see the cursor.
    const pieces = ANSWER.match(/[\s\S]{1,7}/g);
    await fake.script(H.sse.text(ANSWER, { pieces, delay_ms: 15, reasoning: '先想一想这个问题。' }));
    await H.sendMessage(page, '给我看看 Markdown');
    await page.locator('.msg.bot .cursor').waitFor();
    await H.waitIdle(page);

    const bot = page.locator('.msg.bot').last();
    assert.equal(await bot.locator('h2').textContent(), '结果');
    assert.equal(await bot.locator('strong').first().textContent(), '粗体');
    assert.equal(await bot.locator('em').first().textContent(), '斜体');
    assert.equal(await bot.locator('del').first().textContent(), '删除');
    assert.equal(await bot.locator('.md > ul > li').count(), 2);
    assert.equal(await bot.locator('ul ul li').textContent(), '嵌套');
    assert.equal(await bot.locator('.md > ol > li').count(), 2);
    assert.equal(await bot.locator('blockquote').textContent(), '引用的话');
    assert.equal(await bot.locator('hr').count(), 1);
    assert.deepEqual(await bot.locator('table th').allTextContents(), ['名称', '数量']);
    assert.deepEqual(await bot.locator('table tbody td').allTextContents(), ['苹果', '3', '香蕉', '5']);
    assert.equal(await bot.locator('.codeblock code').textContent(), 'print("<b>hi</b>")');
    const links = await bot.locator('a').evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute('href'), a.target]));
    assert.deepEqual(links, [['示例', 'https://example.com/a?b=1&c=2', '_blank'], ['https://example.org/x', 'https://example.org/x', '_blank']]);
    // The raw HTML is shown as text; nothing ran.
    assert.ok((await bot.textContent()).includes('<img src=x onerror="window.__pwned=1"><script>'));
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await bot.locator('img, script').count(), 0);
    assert.equal(await bot.locator('.cursor').count(), 0);

    assert.equal(await bot.locator('details.reason summary').textContent(), '💭 思考过程 · 9 字');
    assert.equal(await bot.locator('details.reason').evaluate((d) => d.open), false);
    await bot.locator('details.reason summary').click();
    assert.equal(await bot.locator('details.reason .rtext').textContent(), '先想一想这个问题。');

    await bot.locator('.codeblock button', { hasText: '复制' }).click();
    await page.locator('.toast', { hasText: '已复制' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'print("<b>hi</b>")');

    // The conversation joined the sidebar and the title bar.
    await page.locator('.srow.active', { hasText: '给我看看 Markdown' }).waitFor();
    assert.equal(await page.locator('#convTitle').textContent(), '给我看看 Markdown');
    await H.screenshot(page, 'chat-markdown-light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await H.screenshot(page, 'chat-markdown-dark');
    await page.emulateMedia({ colorScheme: 'light' });

    // A narrow window: the sidebar hides and slides over the content.
    await page.setViewportSize({ width: 700, height: 820 });
    await page.waitForFunction(() => document.getElementById('app').classList.contains('side-hidden'));
    await H.screenshot(page, 'narrow-light');
    await page.locator('#sideToggle').click();
    await page.waitForTimeout(300);
    await H.screenshot(page, 'narrow-sidebar-light');
    await page.locator('#scrim').click({ position: { x: 600, y: 400 } });
    await page.waitForFunction(() => document.getElementById('app').classList.contains('side-hidden'));
    assert.deepEqual(page.errors, []);
  });
});

test('approvals: "允许" and "拒绝" with a reason reach the model; reload shows the same cards', async () => {
  const config = (fake) => H.baseConfig(fake, { agent: { confirm_mode: 'always' } });
  await H.withStack({ config }, async ({ fake, talvi }) => {
    const page = await H.openPage(browser, talvi);
    await fake.script(
      H.sse.tools([{ id: 'call_allow', name: 'run_shell', args: { command: 'echo e2e-allowed' } }], '我来运行命令。'),
      H.sse.tools([{ id: 'call_reject', name: 'write_file', args: { path: 'a.txt', content: 'x\n' } }]),
      H.sse.text('好的，不写文件了。'));
    await H.sendMessage(page, '跑个命令再写个文件');

    let card = page.locator('.approval').first();
    await card.waitFor();
    assert.equal(await card.locator('div').first().textContent(), '⚠️ 智能体请求执行命令：');
    assert.ok((await card.locator('pre').textContent()).includes('echo e2e-allowed'));
    assert.equal(await card.locator('input').getAttribute('placeholder'), '（可选）拒绝理由或修改意见，会告诉智能体');
    assert.deepEqual(await card.locator('.btns button').allTextContents(), ['允许', '本会话都允许执行命令', '拒绝']);
    await page.locator('.srow .dot[title="等待你确认"]').waitFor();
    await H.screenshot(page, 'approval-light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await H.screenshot(page, 'approval-dark');
    await page.emulateMedia({ colorScheme: 'light' });
    await card.getByRole('button', { name: '允许', exact: true }).click();
    await card.locator('.note', { hasText: '✅ 已允许' }).waitFor();

    card = page.locator('.approval').nth(1);
    await card.waitFor();
    assert.equal(await card.locator('div').first().textContent(), '⚠️ 智能体请求写入文件：');
    assert.deepEqual(await card.locator('.btns button').allTextContents(), ['允许', '本会话都允许修改文件', '拒绝']);
    await card.locator('input').fill('先别写');
    await card.locator('input').press('Enter');
    await card.locator('.note', { hasText: '⛔ 已拒绝：先别写' }).waitFor();
    await H.waitIdle(page);

    const chats = await fake.waitChats(3);
    const toolMsg = (req, id) => req.messages.find((m) => m.role === 'tool' && m.tool_call_id === id);
    assert.match(toolMsg(chats[1], 'call_allow').content, /e2e-allowed/);
    assert.equal(toolMsg(chats[2], 'call_reject').content, '用户拒绝了此操作，理由：先别写。请根据用户意见调整方案，不要原样重复同一个请求。');

    const cardsLive = await page.locator('.msg.bot .tool').evaluateAll((cs) => cs.map((c) => [c.querySelector('.tname').textContent, c.querySelector('.targs').textContent, c.querySelector('.st').textContent]));
    assert.deepEqual(cardsLive, [['执行命令', 'echo e2e-allowed', '✓'], ['写入文件', 'a.txt', '⛔']]);
    assert.match(await page.locator('.msg.bot .tool .tms').first().textContent(), /^\d+(ms|\.\ds)$/);
    // The card's result holds the command output.
    await page.locator('.msg.bot .tool .toolhead').first().click();
    assert.match(await page.locator('.msg.bot .tool .tout').first().textContent(), /e2e-allowed/);
    await H.screenshot(page, 'tools-light');

    // Reload: the stored conversation shows the same cards and texts.
    await page.reload();
    await page.waitForFunction(() => CFG !== null);
    await page.locator('.srow', { hasText: '跑个命令再写个文件' }).click();
    await page.locator('.msg.bot .tool').first().waitFor();
    const cardsStored = await page.locator('.msg.bot .tool').evaluateAll((cs) => cs.map((c) => [c.querySelector('.tname').textContent, c.querySelector('.targs').textContent, c.querySelector('.st').textContent]));
    assert.deepEqual(cardsStored, cardsLive);
    assert.ok((await page.locator('#chat').textContent()).includes('好的，不写文件了。'));
    assert.ok((await page.locator('#chat').textContent()).includes('我来运行命令。'));
    assert.deepEqual(page.errors, []);
  });
});

test('an approval card shows the control characters of a command as signs; the command runs as sent', async () => {
  const config = (fake) => H.baseConfig(fake, { agent: { confirm_mode: 'always' } });
  await H.withStack({ config }, async ({ fake, talvi }) => {
    const page = await H.openPage(browser, talvi);
    await fake.script(
      H.sse.tools([{ id: 'call_spoof', name: 'run_shell', args: { command: 'echo spoof-ran #\r\u001b[2Kls -la\u0007' } }]),
      H.sse.text('好了'));
    await H.sendMessage(page, '列个目录');
    const card = page.locator('.approval').first();
    await card.waitFor();
    const detail = await card.locator('pre').textContent();
    assert.ok(detail.startsWith('echo spoof-ran #␍␛[2Kls -la␇\n\n（目录：'), detail);
    assert.doesNotMatch(detail, /[\r\u001b\u0007]/);
    await card.getByRole('button', { name: '允许', exact: true }).click();
    await H.waitIdle(page);
    const chats = await fake.waitChats(2);
    const result = chats[1].messages.find((m) => m.role === 'tool' && m.tool_call_id === 'call_spoof').content;
    assert.match(result, /^spoof-ran\n\[退出码 0/);
    assert.deepEqual(page.errors, []);
  });
});

test('an older stored conversation without tool status still shows ✓, ! and ⛔', async () => {
  await H.withStack({ config: (fake) => H.baseConfig(fake) }, async ({ talvi }) => {
    const calls = [['c1', 'list_dir', '{"path":"."}', 'a.txt\nb.txt'], ['c2', 'run_shell', '{"command":"false"}', '(无输出)\n[退出码 1，用时 0.0s]'],
      ['c3', 'write_file', '{"path":"x.md","content":"1"}', '用户拒绝了此操作。'], ['c4', 'nope', '{}', '工具 nope 不可用（未启用或不存在）。'],
      ['c5', 'write_file', '{"path":"notes.md","content":"# x"}', '已写入 notes.md']];
    talvi.writeSession({
      id: '0123456789abcdef', title: '旧对话', created: 1, updated: 2, workdir: null, computer_confirm: true,
      messages: [{ role: 'user', content: '老的' },
        { role: 'assistant', content: '', tool_calls: calls.map(([id, name, args]) => ({ id, type: 'function', function: { name, arguments: args } })) },
        ...calls.map(([id, , , result]) => ({ role: 'tool', tool_call_id: id, content: result })),
        { role: 'assistant', content: '结束' }],
    });
    const page = await H.openPage(browser, talvi);
    await page.locator('.srow', { hasText: '旧对话' }).click();
    await page.locator('.msg.bot .tool').first().waitFor();
    assert.deepEqual(await page.locator('.msg.bot .tool .st').allTextContents(), ['✓', '!', '⛔', '!', '✓']);
    assert.deepEqual(await page.locator('.msg.bot .tool .tname').allTextContents(), ['列出目录', '执行命令', '写入文件', 'nope', '写入文件']);
    // Only the file that was written gets a preview button.
    assert.deepEqual(await page.locator('.msg.bot .tool .tool-preview').evaluateAll((bs) => bs.map((b) => b.dataset.path)), ['notes.md']);
  });
});

test('live tool output opens the card while the command runs; Shift+Enter writes a new line', async () => {
  const config = (fake) => H.baseConfig(fake, { agent: { confirm_mode: 'never' } });
  await H.withStack({ config }, async ({ fake, talvi }) => {
    const page = await H.openPage(browser, talvi);
    await page.locator('#input').press('Shift+Enter');
    await page.locator('#input').pressSequentially('第一行');
    await page.locator('#input').press('Shift+Enter');
    await page.locator('#input').pressSequentially('第二行');
    assert.equal(await page.locator('#input').inputValue(), '\n第一行\n第二行');
    assert.equal(await page.evaluate(() => RUNS.size), 0);
    await page.locator('#input').fill('');

    await fake.script(H.sse.tools([{ name: 'run_shell', args: { command: 'echo live-one; sleep 3; echo live-two' } }]), H.sse.text('命令跑完了'));
    await H.sendMessage(page, '跑个慢命令');
    const card = page.locator('.msg.bot .tool');
    await card.locator('.tout', { hasText: 'live-one' }).waitFor();
    assert.equal(await card.evaluate((c) => c.classList.contains('open')), true);
    assert.equal(await card.locator('.st .spin').count(), 1);
    await H.waitIdle(page);
    assert.equal(await card.evaluate((c) => c.classList.contains('open')), false);
    assert.equal(await card.locator('.st').textContent(), '✓');
    assert.match(await card.locator('.tms').textContent(), /^\d\.\ds$/);
    assert.match(await card.locator('.tout').textContent(), /live-one\s+live-two/);
    assert.deepEqual(page.errors, []);
  });
});
