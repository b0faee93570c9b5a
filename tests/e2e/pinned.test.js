// The chat stays at the newest output while the user leaves it there, across
// layout changes such as the preview opening by itself; scrolled up, new
// output shows the "↓ 新内容" marker.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const H = require('./harness');

let browser;
before(async () => { browser = await H.launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

const distance = (page) => page.evaluate(() => scrollEl.scrollHeight - scrollEl.scrollTop - scrollEl.clientHeight);

test('a long conversation stays pinned when the preview opens; scrolled up, the marker leads back', async () => {
  const config = (fake) => H.baseConfig(fake, { agent: { confirm_mode: 'never' } });
  await H.withStack({ config }, async ({ fake, talvi }) => {
    const messages = [];
    for (let i = 0; i < 40; i++) {
      messages.push({ role: 'user', content: '第 ' + i + ' 个问题' });
      messages.push({ role: 'assistant', content: '第 ' + i + ' 个回答。\n\n' + '这是一段比较长的回答，用来把对话撑得足够长。'.repeat(6) });
    }
    talvi.writeSession({ id: 'feedfacefeedface', title: '很长的对话', created: 1, updated: 2, workdir: null, computer_confirm: true, messages });
    const page = await H.openPage(browser, talvi);
    await page.locator('.srow', { hasText: '很长的对话' }).click();
    await page.locator('.msg.user', { hasText: '第 39 个问题' }).waitFor();

    const long = '写好了。\n\n' + '说明文件已经写好，里面列出了每一步。'.repeat(30);
    await fake.script(H.sse.tools([{ name: 'write_file', args: { path: '说明.md', content: '# 说明\n\n' + '一行说明。\n'.repeat(80) } }]),
      H.sse.text(long, { pieces: long.match(/[\s\S]{1,40}/g), delay_ms: 20 }));
    await H.sendMessage(page, '写一个说明');
    await page.locator('#preview:not([hidden]) #pvBody h2', { hasText: '说明' }).waitFor();
    await H.waitIdle(page);
    await page.waitForFunction(() => !rafPending);
    assert.ok(await distance(page) < 2, 'the chat is at the bottom after the preview opened: ' + await distance(page));
    assert.equal(await page.locator('#newMarker').isVisible(), false);

    // Scrolled up while output streams: the marker appears and leads back.
    await fake.script(H.sse.slow('开始', 3000, '\n\n' + '后面的内容。'.repeat(200)));
    await H.sendMessage(page, '再说一点');
    await page.locator('.msg.bot .md', { hasText: '开始' }).waitFor();
    await page.evaluate(() => { scrollEl.scrollTop = 0; });
    await page.locator('#newMarker').waitFor({ state: 'visible' });
    await H.screenshot(page, 'new-content-marker-light');
    await H.waitIdle(page);
    assert.ok(await distance(page) > 500, 'the chat was left where the user scrolled');
    await page.locator('#newMarker').click();
    await page.locator('#newMarker').waitFor({ state: 'hidden' });
    assert.ok(await distance(page) < 2);
    assert.deepEqual(page.errors, []);
  });
});
