// What the settings fields do with what is typed into them: full-width
// digits become digits, anything else invalid is shown under the field and
// blocks saving; nothing is saved changed behind the user's back.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const H = require('./harness');

let browser;
before(async () => { browser = await H.launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

const CTX_ERROR = '请填写正整数，或留空';
const PORT_ERROR = '端口必须是 1–65535 之间的整数';
const URL_ERROR = '接口地址必须以 http:// 或 https:// 开头';

// field, typed text, then either the error shown or the field's text and the saved value.
const CASES = [
  { field: 'context', typed: '１２８', shown: '128', saved: 128 },
  { field: 'context', typed: '64', shown: '64', saved: 64 },
  { field: 'context', typed: '', shown: '', saved: undefined },
  { field: 'context', typed: '12.5', error: CTX_ERROR },
  { field: 'context', typed: '1e3', error: CTX_ERROR },
  { field: 'context', typed: '0', error: CTX_ERROR },
  { field: 'context', typed: '-5', error: CTX_ERROR },
  { field: 'port', typed: '８０８０', shown: '8080', saved: 8080 },
  { field: 'port', typed: '65535', shown: '65535', saved: 65535 },
  { field: 'port', typed: '80a', error: PORT_ERROR },
  { field: 'port', typed: '99999', error: PORT_ERROR },
  { field: 'port', typed: '0', error: PORT_ERROR },
  { field: 'address', typed: 'HTTPS://api.example.com/v1', shown: 'HTTPS://api.example.com/v1', saved: 'HTTPS://api.example.com/v1' },
  { field: 'address', typed: 'api.example.com/v1', error: URL_ERROR },
  { field: 'address', typed: 'ftp://api.example.com/v1', error: URL_ERROR },
];

const config = (fake) => {
  const c = H.baseConfig(fake, { profile: { context_window: 32 } });
  c.proxy.nodes = [{ id: 'n1', name: '节点', kind: 'socks5', server: '127.0.0.1', port: 1080, username: '', password: '' }];
  return c;
};

test('settings fields: normalised values are saved, invalid ones are shown and block saving', async () => {
  await H.withStack({ config }, async ({ talvi }) => {
    const page = await H.openPage(browser, talvi);
    const dialog = page.locator('.dialog.wide');
    const fieldOf = {
      context: () => dialog.locator('.pform .row', { hasText: '上下文窗口' }).locator('input'),
      port: () => dialog.locator('input[data-k="nodeport"]'),
      address: () => dialog.locator('.pform input[data-k="base_url"]'),
    };
    const tabOf = { context: '模型', port: '代理', address: '模型' };
    const savedOf = {
      context: (c) => c.profiles[0].context_window,
      port: (c) => c.proxy.nodes[0].port,
      address: (c) => c.profiles[0].base_url,
    };
    for (const c of CASES) {
      const what = c.field + ' ' + JSON.stringify(c.typed);
      const before = talvi.config();
      await page.locator('#settingsBtn').click();
      await dialog.locator('.settabs button', { hasText: tabOf[c.field] }).click();
      const field = fieldOf[c.field]();
      await field.fill('');
      await field.pressSequentially(c.typed);
      await field.blur();
      // Saving from another tab: the dialog goes to the field in error.
      await dialog.locator('.settabs button', { hasText: '智能体' }).click();
      await dialog.getByRole('button', { name: '保存', exact: true }).click();
      if (c.error) {
        const shown = dialog.locator('.field-err', { hasText: c.error });
        await shown.waitFor();
        assert.equal(await dialog.locator('.settabs button.on').textContent(), tabOf[c.field], what);
        assert.equal(await fieldOf[c.field]().inputValue(), c.typed, what + ': the text is left as typed');
        assert.equal(await fieldOf[c.field]().getAttribute('aria-invalid'), 'true', what);
        if (c.field === 'context') await H.screenshot(page, 'settings-field-error-light');
        assert.deepEqual(talvi.config(), before, what + ': nothing saved');
        // The typed text is an unsaved change: closing asks before dropping it.
        await page.keyboard.press('Escape');
        await page.locator('.overlay[data-kind="confirm"]', { hasText: '放弃未保存的修改？' }).getByRole('button', { name: '放弃修改' }).click();
        await dialog.waitFor({ state: 'detached' });
      } else {
        await page.locator('.toast', { hasText: '设置已保存' }).last().waitFor();
        await dialog.waitFor({ state: 'detached' });
        assert.equal(savedOf[c.field](talvi.config()), c.saved, what);
        await page.locator('#settingsBtn').click();
        await dialog.locator('.settabs button', { hasText: tabOf[c.field] }).click();
        assert.equal(await fieldOf[c.field]().inputValue(), c.shown, what);
        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'detached' });
      }
    }

    // An error goes as soon as the field is mended.
    await page.locator('#settingsBtn').click();
    await fieldOf.context().fill('1.5');
    await dialog.locator('.field-err', { hasText: CTX_ERROR }).waitFor();
    await fieldOf.context().fill('２００');
    await dialog.locator('.field-err').waitFor({ state: 'detached' });
    assert.equal(await fieldOf.context().inputValue(), '200');
    await dialog.getByRole('button', { name: '保存', exact: true }).click();
    // An earlier save's toast may still show: the dialog closing is the sign.
    await dialog.waitFor({ state: 'detached' });
    assert.equal(talvi.config().profiles[0].context_window, 200);
    assert.deepEqual(page.errors, []);
  });
});

test('the model form shows only the latest result, and no address note without an address', async () => {
  await H.withStack({ config: (fake) => H.baseConfig(fake) }, async ({ fake, talvi }) => {
    const page = await H.openPage(browser, talvi);
    await page.locator('#settingsBtn').click();
    const dialog = page.locator('.dialog.wide');
    await dialog.getByRole('button', { name: '＋ 添加模型配置…' }).click();
    await page.locator('.menu button', { hasText: '自定义（OpenAI 兼容）' }).click();
    const form = dialog.locator('.pform');
    const note = form.locator('.note', { hasText: '请求会发送到' });
    assert.equal(await note.count(), 0, 'no note without an address');
    assert.ok(!(await dialog.textContent()).includes('{地址}'));

    const address = form.locator('input[data-k="base_url"]');
    await address.fill('http://127.0.0.1:9/v1');
    await note.filter({ hasText: '请求会发送到 http://127.0.0.1:9/v1/chat/completions' }).waitFor();
    await form.locator('.row', { hasText: '模型名称' }).locator('input').first().fill('fake-model');

    // A failed list, then a passing test: only the test's result is left.
    await form.getByRole('button', { name: '获取列表' }).click();
    await form.locator('.result.err', { hasText: '❌' }).waitFor();
    await address.fill(fake.baseUrl);
    await form.locator('.row', { hasText: 'API Key' }).locator('input').fill('sk-e2e-abcdefghijkl');
    await fake.script(H.sse.text('pong'));
    await form.getByRole('button', { name: '测试当前模型' }).click();
    await form.locator('.model-test-result', { hasText: '✅ 测试通过' }).waitFor();
    assert.equal(await form.locator('.result.err').count(), 0);

    // A failed test, then a list: the failure goes.
    await fake.script({ status: 400, body: '{"error":"no such model"}' });
    await form.getByRole('button', { name: '测试当前模型' }).click();
    await form.locator('.model-test-result.err', { hasText: '❌' }).waitFor();
    await form.getByRole('button', { name: '获取列表' }).click();
    await form.locator('select option', { hasText: '从列表选择模型（共 2 个）…' }).waitFor({ state: 'attached' });
    assert.equal(await form.locator('.result.err').count(), 0);
    assert.equal(await form.locator('.model-test-result').textContent(), '');

    // Emptied again, the note goes again.
    await address.fill('');
    await note.waitFor({ state: 'hidden' });
    assert.deepEqual(page.errors, []);
  });
});
