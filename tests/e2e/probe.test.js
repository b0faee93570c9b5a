// "测试当前模型" finds out what the service can do: the findings render under
// the test result, contradictions with the form are marked, "采用这些设置"
// fills the form, and the saved tool mode is used from the first turn.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const H = require('./harness');

let browser;
before(async () => { browser = await H.launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

test('model test findings are shown, adopted into the form, saved and used by the next chat', async () => {
  const config = (fake) => H.baseConfig(fake, { profile: { tool_mode: 'native', vision: false } });
  await H.withStack({ config }, async ({ fake, talvi }) => {
    // A local server that only speaks the text protocol, sees pictures and
    // tells its window through an Ollama-style /api/show.
    await fake.script({ endpoint: { tools: 'text', vision: 'yes', show: { model_info: { 'qwen2.context_length': 32768 }, parameters: 'num_ctx 8192' } } });
    const page = await H.openPage(browser, talvi);
    await page.evaluate(() => openSettings());
    const dialog = page.locator('.dialog.wide');
    const form = dialog.locator('.pform');
    await form.getByRole('button', { name: '测试当前模型' }).click();
    await form.locator('.model-test-result', { hasText: /✅ 测试通过/ }).waitFor();

    const lines = form.locator('.probe .probe-line > span:first-child');
    assert.deepEqual(await lines.allTextContents(), [
      '工具调用：仅提示词模式（与当前设置不符）',
      '看图：能（与当前设置不符）',
      '上下文：8K（来自 Ollama /api/show）',
    ]);
    assert.equal(await form.locator('.probe-line.conflict').count(), 2);
    assert.match(await form.locator('.probe-tools .probe-evidence').textContent(), /^HTTP 200：<tool_call>/);
    await H.screenshot(page, 'settings-model-probe-light');

    await form.getByRole('button', { name: '采用这些设置' }).click();
    assert.equal(await form.locator('.row', { hasText: '工具调用方式' }).locator('select').inputValue(), 'prompt');
    assert.equal(await form.locator('input[type=checkbox]').first().isChecked(), true);
    assert.equal(await form.locator('.row', { hasText: '上下文窗口' }).locator('input').inputValue(), '8');
    assert.equal(await form.locator('.probe-line.conflict').count(), 0, 'nothing contradicts the adopted settings');
    // Adopting changes only the draft.
    assert.equal(talvi.config().profiles[0].tool_mode, 'native');

    await dialog.getByRole('button', { name: '保存', exact: true }).click();
    await page.locator('.toast', { hasText: '设置已保存' }).waitFor();
    const saved = talvi.config().profiles[0];
    assert.deepEqual([saved.tool_mode, saved.vision, saved.context_window], ['prompt', true, 8]);

    // The first turn already goes in the text protocol: no "tools" member.
    await fake.reset();
    await fake.script(H.sse.text('好的'));
    await H.sendMessage(page, '现在几点？');
    const [chat] = await fake.waitChats(1);
    assert.equal('tools' in chat, false);
    assert.match(chat.messages[0].content, /<tool_call>/);
    await H.waitIdle(page);
    assert.deepEqual(page.errors, []);
  });
});

test('a service that answers tool calls with a web page gives "无法判断" and nothing to adopt for tools', async () => {
  await H.withStack({ config: (fake) => H.baseConfig(fake) }, async ({ fake, talvi }) => {
    await fake.script({ endpoint: { tools: 'html', vision: 'no' } });
    const page = await H.openPage(browser, talvi);
    await page.evaluate(() => openSettings());
    const form = page.locator('.dialog.wide .pform');
    await form.getByRole('button', { name: '测试当前模型' }).click();
    await form.locator('.probe-tools', { hasText: '工具调用：无法判断：服务返回的是网页而不是模型的回答' }).waitFor();
    assert.equal(await form.locator('.probe-vision > span:first-child').textContent(), '看图：不能');
    assert.equal(await form.locator('.probe-context > span:first-child').textContent(), '上下文：无法判断');
    await form.getByRole('button', { name: '采用这些设置' }).click();
    assert.equal(await form.locator('.row', { hasText: '工具调用方式' }).locator('select').inputValue(), 'native');
    assert.deepEqual(page.errors, []);
  });
});
