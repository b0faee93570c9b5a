// First run: talvi starts with its built-in profiles, none of which has a
// key. The list and the model drop-down say so, a profile tested and saved
// is offered as the global default in one click, and a refused key (HTTP
// 401) names the profile with a way into its settings.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const H = require('./harness');

let browser;
before(async () => { browser = await H.launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

const dialogOf = (page) => page.locator('.dialog.wide');
const defaultOption = (page) => page.locator('#optModel option[value=""]');

for (const [width, answer] of [[1280, '设为全局默认'], [420, '暂不']]) {
  test('first run at ' + width + ' px: keyless profiles are marked; a tested profile is offered as default (' + answer + ')', async () => {
    await H.withStack({ config: null }, async ({ fake, talvi }) => {
      const page = await H.openPage(browser, talvi, { viewport: { width, height: 800 } });
      const dialog = dialogOf(page);
      await dialog.waitFor();
      await page.locator('.toast', { hasText: '先填写 API Key 吧' }).waitFor();
      const first = talvi.config();
      assert.equal(first.active, 'deepseek');

      // The built-in profiles without a key are marked; the local one is not.
      const marked = {};
      for (const item of await dialog.locator('.pitem').all()) {
        marked[await item.locator('.pname > span').first().textContent()] = await item.locator('.nokey', { hasText: '未填写 Key' }).count() === 1;
      }
      assert.deepEqual(marked, { DeepSeek: true, '通义千问': true, OpenAI: true, 'Ollama 本地': false });
      assert.match(await defaultOption(page).textContent(), /^默认 · DeepSeek · deepseek-chat · 未填写 Key$/);
      await H.screenshot(page, 'firstrun-' + width + '-1-opened');

      // Filling in a key takes the mark away at once.
      const form = dialog.locator('.pform');
      await form.locator('.row', { hasText: 'API Key' }).locator('input').fill('sk-first-run-key');
      await dialog.locator('.pitem.sel .nokey').waitFor({ state: 'detached' });
      await form.locator('.row', { hasText: 'API Key' }).locator('input').fill('');
      await dialog.locator('.pitem.sel .nokey').waitFor();

      // A new profile from the presets, tested against the fake model.
      const add = dialog.getByRole('button', { name: '＋ 添加模型配置…' });
      await add.click();
      await page.locator('.menu button', { hasText: '自定义（OpenAI 兼容）' }).click();
      await form.locator('.row', { hasText: '显示名称' }).locator('input').fill('我的模型');
      await form.locator('.row', { hasText: '接口地址' }).locator('input').fill(fake.baseUrl);
      await form.locator('.row', { hasText: 'API Key' }).locator('input').fill('sk-e2e-first-run-0001');
      await form.locator('.row', { hasText: '模型名称' }).locator('input').first().fill('fake-model');
      await fake.script(H.sse.text('pong'));
      await form.getByRole('button', { name: '测试当前模型' }).click();
      await form.locator('.model-test-result', { hasText: /✅ 测试通过/ }).waitFor();
      await H.screenshot(page, 'firstrun-' + width + '-2-tested');

      await dialog.getByRole('button', { name: '保存', exact: true }).click();
      const ask = page.locator('.overlay[data-kind="confirm"] .dialog');
      await ask.getByText('设为全局默认？', { exact: false }).waitFor();
      assert.match(await ask.textContent(), /「我的模型」测试通过。设为全局默认？/);
      await H.screenshot(page, 'firstrun-' + width + '-3-default');
      await ask.getByRole('button', { name: answer, exact: true }).click();
      await page.locator('.toast', { hasText: '设置已保存' }).waitFor();
      await dialog.waitFor({ state: 'detached' });

      const saved = talvi.config();
      const mine = saved.profiles.find((p) => p.name === '我的模型');
      assert.ok(mine && mine.tested_signature, 'the new profile is saved with its test');
      if (answer === '设为全局默认') {
        assert.equal(saved.active, mine.id);
        assert.equal(await defaultOption(page).textContent(), '默认 · 我的模型 · fake-model');
      } else {
        assert.equal(saved.active, 'deepseek');
        assert.match(await defaultOption(page).textContent(), /未填写 Key$/);
      }
      // The tested profile shows in the drop-down, without a mark.
      assert.equal(await page.locator('#optModel option', { hasText: '我的模型 · fake-model · 不能看图' }).count(), 1);
      await H.screenshot(page, 'firstrun-' + width + '-4-saved');

      // Saving again does not ask a second time in the same dialog, and a
      // dialog without a fresh test never asks.
      await page.locator('#settingsBtn').click();
      await dialog.getByRole('button', { name: '保存', exact: true }).click();
      await dialog.waitFor({ state: 'detached' });
      assert.equal(await ask.count(), 0);
      assert.deepEqual(page.errors, []);
    });
  });
}

test('HTTP 401 names the profile under the error, and its button opens that profile with the key field', async () => {
  const config = (fake) => H.baseConfig(fake, {
    profiles: [H.modelProfile(fake, { id: 'other', name: '别的模型' }), H.modelProfile(fake, { name: '钥匙错了的模型' })],
  });
  await H.withStack({ config }, async ({ fake, talvi }) => {
    const page = await H.openPage(browser, talvi);
    await fake.script({ status: 401, body: '{"error":{"message":"Incorrect API key provided"}}' });
    await H.sendMessage(page, '你好');
    const warn = page.locator('.msg.bot .warn', { hasText: 'HTTP 401' });
    await warn.waitFor();
    const hint = page.locator('.msg.bot .keyhint');
    await hint.getByText('请检查「钥匙错了的模型」的 API Key').waitFor();
    assert.equal(await page.evaluate(() => {
      const w = document.querySelector('.msg.bot .warn');
      return w.nextElementSibling && w.nextElementSibling.classList.contains('keyhint');
    }), true, 'the hint sits right under the error');
    await H.waitIdle(page);
    await hint.getByRole('button', { name: '打开设置' }).click();
    const dialog = dialogOf(page);
    await dialog.waitFor();
    assert.equal(await dialog.locator('.pitem.sel').getAttribute('data-pid'), 'fake');
    await page.waitForFunction(() => document.activeElement && document.activeElement.dataset.k === 'api_key');

    // Any other failure has no such hint.
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await fake.script({ status: 400, body: 'bad request' });
    await H.sendMessage(page, '再来');
    await page.locator('.msg.bot .warn', { hasText: 'HTTP 400' }).waitFor();
    await H.waitIdle(page);
    assert.equal(await page.locator('.msg.bot .keyhint').count(), 1);
    assert.deepEqual(page.errors, []);
  });
});
