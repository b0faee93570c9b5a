// A busy model service: the run shows that it waits to retry.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const H = require('./harness');

let browser;
before(async () => { browser = await H.launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

test('a retry after HTTP 503 is shown as a notice before the answer', async () => {
  await H.withStack({ config: (fake) => H.baseConfig(fake) }, async ({ fake, talvi }) => {
    const page = await H.openPage(browser, talvi);
    await fake.script({ status: 503, body: 'busy' }, H.sse.text('终于好了'));
    await H.sendMessage(page, '在吗');
    await page.locator('.msg.bot .info', { hasText: 'ℹ️ 模型服务繁忙（HTTP 503），1 秒后重试（第 1 次）' }).waitFor();
    await page.locator('.msg.bot .md', { hasText: '终于好了' }).waitFor();
    await H.waitIdle(page);
    assert.equal((await fake.chats()).length, 2);
    assert.deepEqual(page.errors, []);
  });
});
