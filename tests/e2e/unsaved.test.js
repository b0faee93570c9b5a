// The settings dialog does not drop changes silently: ✕, 取消 and Escape ask
// "放弃未保存的修改？" when something was edited (and only then), and the
// footer's 保存 also saves an edited memory text. One talvi for the file.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const H = require('./harness');

let browser, fake, talvi;
before(async () => {
  browser = await H.launchBrowser();
  fake = await H.FakeModel.start();
  const config = H.baseConfig(fake);
  config.proxy.nodes = [{ id: 'n1', name: '节点一', kind: 'ss', server: '198.51.100.1', port: 8388, method: 'aes-256-gcm', password: 'pw-node-1' }];
  config.mcp = [{ id: 'mcp-1', name: 'files', command: 'npx', args: ['-y', 'some-server'], env: {}, enabled: false }];
  talvi = await H.Talvi.start({ config });
});
after(async () => {
  if (browser) await browser.close();
  if (talvi) await talvi.stop();
  if (fake) await fake.stop();
});

const TABS = ['模型', '代理', '智能体', 'MCP', '记忆与技能'];
const dialogOf = (page) => page.locator('.dialog.wide');
const question = (page) => page.locator('.overlay[data-kind="confirm"] .dialog', { hasText: '放弃未保存的修改？' });

async function openSettings(page) {
  await page.locator('#settingsBtn').click();
  await dialogOf(page).waitFor();
  // The memory tab's text arrives with /api/memory.
  await page.waitForFunction(() => ST && ST.memory);
}

const closers = {
  '✕': (page) => dialogOf(page).getByRole('button', { name: '关闭设置' }).click(),
  '取消': (page) => dialogOf(page).locator('.setfoot').getByRole('button', { name: '取消', exact: true }).click(),
  Escape: (page) => page.keyboard.press('Escape'),
};

// Each edit is made on a fresh dialog; each closer must ask before dropping it.
const edits = [
  ['a profile name', '模型', async (page) => dialogOf(page).locator('.pform .row', { hasText: '显示名称' }).locator('input').fill('改过的名字')],
  ['a context window that is not valid yet', '模型', async (page) => dialogOf(page).locator('.pform .row', { hasText: '上下文窗口' }).locator('input').fill('12.5')],
  ['the proxy mode', '代理', async (page) => dialogOf(page).getByLabel('本地代理端口', { exact: true }).first().check()],
  ['the step count', '智能体', async (page) => dialogOf(page).locator('.row', { hasText: '单轮最多步数' }).locator('input').fill('77')],
  ['the memory text', '记忆与技能', async (page) => dialogOf(page).locator('textarea[data-k="memorytext"]').fill('我喜欢简洁的回答')],
];

test('closing without changes asks nothing, on every tab and by every way', async () => {
  const page = await H.openPage(browser, talvi);
  for (const [how, close] of Object.entries(closers)) {
    await openSettings(page);
    for (const tab of TABS) await dialogOf(page).locator('.settabs button', { hasText: tab }).click();
    await close(page);
    await dialogOf(page).waitFor({ state: 'detached' });
    assert.equal(await question(page).count(), 0, how + ' closes at once');
  }
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

for (const [what, tab, edit] of edits) {
  test('a change to ' + what + ' is not dropped without asking', async () => {
    const page = await H.openPage(browser, talvi, { viewport: { width: 420, height: 800 } });
    const configBefore = fs.readFileSync(path.join(talvi.home, 'config.json'), 'utf8');
    for (const [how, close] of Object.entries(closers)) {
      await openSettings(page);
      await dialogOf(page).locator('.settabs button', { hasText: tab }).click();
      await edit(page);
      await close(page);
      await question(page).waitFor();
      // 取消 in the question keeps the dialog and the edit.
      await question(page).getByRole('button', { name: '取消' }).click();
      await question(page).waitFor({ state: 'detached' });
      assert.equal(await dialogOf(page).count(), 1, how + ': the dialog stays after 取消');
      await close(page);
      await question(page).getByRole('button', { name: '放弃修改' }).click();
      await dialogOf(page).waitFor({ state: 'detached' });
    }
    assert.equal(fs.readFileSync(path.join(talvi.home, 'config.json'), 'utf8'), configBefore, 'nothing was saved');
    assert.ok(!fs.existsSync(path.join(talvi.home, 'memory.md')) || !fs.readFileSync(path.join(talvi.home, 'memory.md'), 'utf8').includes('简洁'));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
}

test('the footer 保存 also saves an edited memory text, and the memory tab says so', async () => {
  const page = await H.openPage(browser, talvi);
  await openSettings(page);
  await dialogOf(page).locator('.settabs button', { hasText: '记忆与技能' }).click();
  await dialogOf(page).getByText('底部的「保存」也会一起保存修改过的记忆').waitFor();
  await dialogOf(page).getByRole('textbox', { name: '记忆' }).fill('- 我用 zsh\n- 回答要简短');
  await dialogOf(page).locator('.setfoot').getByRole('button', { name: '保存', exact: true }).click();
  await dialogOf(page).waitFor({ state: 'detached' });
  const memory = await talvi.api('/api/memory');
  assert.equal(memory.text.trim(), '- 我用 zsh\n- 回答要简短');

  // After 保存记忆 the text counts as saved: closing asks nothing.
  await openSettings(page);
  await dialogOf(page).locator('.settabs button', { hasText: '记忆与技能' }).click();
  await dialogOf(page).getByRole('textbox', { name: '记忆' }).fill('- 只用这一条');
  await dialogOf(page).getByRole('button', { name: '保存记忆' }).click();
  await page.locator('.toast', { hasText: '记忆已保存' }).waitFor();
  await page.keyboard.press('Escape');
  await dialogOf(page).waitFor({ state: 'detached' });
  assert.equal(await question(page).count(), 0);
  assert.equal((await talvi.api('/api/memory')).text.trim(), '- 只用这一条');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a typed step count survives the agent tab being drawn again and is saved', async () => {
  const page = await H.openPage(browser, talvi);
  await openSettings(page);
  await dialogOf(page).locator('.settabs button', { hasText: '智能体' }).click();
  const steps = () => dialogOf(page).locator('.row', { hasText: '单轮最多步数' }).locator('input');
  await steps().fill('77');
  // Another tab and back draws the agent tab anew, as a late status answer does.
  await dialogOf(page).locator('.settabs button', { hasText: '模型' }).click();
  await dialogOf(page).locator('.settabs button', { hasText: '智能体' }).click();
  assert.equal(await steps().inputValue(), '77');
  await dialogOf(page).locator('.setfoot').getByRole('button', { name: '保存', exact: true }).click();
  await dialogOf(page).waitFor({ state: 'detached' });
  const config = JSON.parse(fs.readFileSync(path.join(talvi.home, 'config.json'), 'utf8'));
  assert.equal(config.agent.max_steps, 77);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
