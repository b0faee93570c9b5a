// Small things a new user meets: the image button checks that the model sees
// pictures before the file picker opens, the step-count note states the
// default a fresh install really has, and every field of the page and of
// each settings tab has a name a screen reader can say. One talvi for the file.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const H = require('./harness');

let browser, fake, talvi;
before(async () => {
  browser = await H.launchBrowser();
  fake = await H.FakeModel.start();
  // No configuration: talvi writes its own defaults, which the step note must match.
  talvi = await H.Talvi.start({ config: null });
});
after(async () => {
  if (browser) await browser.close();
  if (talvi) await talvi.stop();
  if (fake) await fake.stop();
});

// Puts a profile on the fake model in front, with or without vision.
async function useProfile(vision, extra = {}) {
  const config = await talvi.api('/api/config');
  config.profiles = [H.modelProfile(fake, { vision })].concat(config.profiles.filter((p) => p.id !== 'fake'));
  config.active = 'fake';
  Object.assign(config, extra);
  await talvi.api('/api/config', config);
}

test('the image button opens the file picker only for a model that sees pictures', async () => {
  for (const vision of [false, true]) {
    await useProfile(vision);
    const page = await H.openPage(browser, talvi);
    // Counts the picker being opened (a click on the hidden file field).
    await page.evaluate(() => { window.pickerOpened = 0; document.getElementById('fileInput').addEventListener('click', () => { window.pickerOpened++; }); });
    if (vision) {
      const chooser = page.waitForEvent('filechooser');
      await page.getByRole('button', { name: '附加图片' }).click();
      await chooser;
    } else {
      await page.getByRole('button', { name: '附加图片' }).click();
      await page.locator('.toast', { hasText: '当前模型「测试模型」没有开启「能看图」' }).waitFor();
    }
    assert.equal(await page.evaluate(() => window.pickerOpened), vision ? 1 : 0, 'vision ' + vision);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  }
});

test('the step-count note states the default of a fresh install', async () => {
  const fresh = talvi.config().agent.max_steps;
  const page = await H.openPage(browser, talvi);
  await page.locator('#settingsBtn').click();
  const dialog = page.locator('.dialog.wide');
  await dialog.locator('.settabs button', { hasText: '智能体' }).click();
  const note = await dialog.locator('.row', { hasText: '单轮最多步数' }).locator('.note').textContent();
  assert.ok(note.includes('默认 ' + fresh + ' 步'), note + ' names the default ' + fresh);
  // An empty field still saves as the dialog's own fallback, which the note names too.
  await dialog.locator('.row', { hasText: '单轮最多步数' }).locator('input').fill('');
  assert.ok(note.includes('留空或不是数字按 20 步'), note);
  await dialog.getByRole('button', { name: '保存', exact: true }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.equal(talvi.config().agent.max_steps, 20);
  await page.context().close();
});

// Fields without a name: not labelled, no aria-label, no aria-labelledby.
const unnamed = (page, scope) => page.evaluate((sel) => [...document.querySelectorAll(sel + ' input, ' + sel + ' select, ' + sel + ' textarea')]
  .filter((el) => el.type !== 'hidden' && el.offsetParent !== null || el.id === 'fileInput')
  .filter((el) => !(el.labels && el.labels.length) && !el.getAttribute('aria-label') && !el.getAttribute('aria-labelledby'))
  .map((el) => el.outerHTML.slice(0, 160)), scope);

test('every field of the page and of each settings tab has a name', async () => {
  await useProfile(false, {
    proxy: { mode: 'node', url: 'http://127.0.0.1:7890', no_proxy: 'localhost', apply_to_shell: false, node: 'n1',
      nodes: [{ id: 'n1', name: '节点一', kind: 'ss', server: '198.51.100.1', port: 8388, method: 'aes-256-gcm', password: 'pw-node-1' }] },
    mcp: [{ id: 'mcp-1', name: 'files', command: 'npx', args: ['-y', 'some-server'], env: {}, enabled: false }],
  });
  talvi.writeSession({ id: '1111111111111111', title: '有名字的对话', created: 1, updated: 2, workdir: null, computer_confirm: true,
    messages: [{ role: 'user', content: '你好' }, { role: 'assistant', content: '好' }] });
  const page = await H.openPage(browser, talvi);
  await page.locator('.srow').first().waitFor();
  assert.deepEqual(await unnamed(page, '#app'), [], 'the main page');

  // The rename field of a row.
  await page.locator('.srow .stitle').first().dblclick();
  await page.locator('.srename').waitFor();
  assert.deepEqual(await unnamed(page, '#sessionList'), [], 'the rename field');
  await page.keyboard.press('Escape');

  await page.locator('#settingsBtn').click();
  const dialog = page.locator('.dialog.wide');
  await dialog.waitFor();
  const extras = {
    '代理': async () => {
      await dialog.getByRole('button', { name: '导入链接 / Surge 配置' }).click();
    },
    'MCP': async () => {
      await dialog.getByRole('button', { name: '导入 JSON 配置' }).click();
    },
  };
  for (const tab of ['模型', '代理', '智能体', 'MCP', '记忆与技能']) {
    await dialog.locator('.settabs button', { hasText: tab }).click();
    if (tab === '记忆与技能') await dialog.locator('textarea[data-k="memorytext"]').waitFor();
    if (extras[tab]) await extras[tab]();
    assert.deepEqual(await unnamed(page, '.dialog.wide'), [], 'the tab ' + tab);
  }
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
