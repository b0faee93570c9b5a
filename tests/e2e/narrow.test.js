// Narrow windows: the settings dialog fits any width the page allows, its
// footer stays on screen and its buttons work.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const H = require('./harness');

let browser;
before(async () => { browser = await H.launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

async function insideViewport(page, locator, what) {
  const box = await locator.boundingBox();
  const { width, height } = page.viewportSize();
  assert.ok(box, what + ' is shown');
  assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= width && box.y + box.height <= height,
    what + ' lies inside the ' + width + '×' + height + ' window: ' + JSON.stringify(box));
}

for (const [width, scheme] of [[1280, 'light'], [800, 'light'], [420, 'light'], [420, 'dark']]) {
  test('the settings dialog at ' + width + ' px (' + scheme + ') shows and runs 保存, 取消 and ✕', async () => {
    await H.withStack({ config: (fake) => H.baseConfig(fake) }, async ({ talvi }) => {
      const page = await H.openPage(browser, talvi, { viewport: { width, height: 800 }, colorScheme: scheme });
      const dialog = page.locator('.dialog.wide');
      const save = dialog.getByRole('button', { name: '保存', exact: true });
      const cancel = dialog.locator('.setfoot').getByRole('button', { name: '取消', exact: true });
      const close = dialog.getByRole('button', { name: '关闭设置' });

      await page.locator('#settingsBtn').click();
      await dialog.waitFor();
      for (const [what, el] of [['保存', save], ['取消', cancel], ['✕', close], ['the first tab', dialog.locator('.settabs button').first()],
        ['the name field', dialog.locator('.pform input').first()]]) await insideViewport(page, el, what);
      const overflow = await page.evaluate(() => {
        const d = document.querySelector('.dialog.wide');
        return d.scrollWidth - d.clientWidth;
      });
      assert.equal(overflow, 0, 'nothing in the dialog is wider than the dialog');
      if (width < 1280) await H.screenshot(page, 'settings-' + width + '-' + scheme);

      // Every tab fits too.
      for (const tab of ['代理', '智能体', 'MCP', '记忆与技能']) {
        await dialog.locator('.settabs button', { hasText: tab }).click();
        await insideViewport(page, save, '保存 on ' + tab);
      }

      await cancel.click();
      await dialog.waitFor({ state: 'detached' });
      await page.locator('#settingsBtn').click();
      await close.click();
      await dialog.waitFor({ state: 'detached' });
      await page.locator('#settingsBtn').click();
      await dialog.locator('.pform .row', { hasText: '显示名称' }).locator('input').fill('窄窗口模型');
      await save.click();
      await page.locator('.toast', { hasText: '设置已保存' }).waitFor();
      await dialog.waitFor({ state: 'detached' });
      assert.equal(talvi.config().profiles[0].name, '窄窗口模型');
      assert.deepEqual(page.errors, []);
    });
  });
}

test('at 420 px the row actions show without hovering and a toast leaves the title visible', async () => {
  await H.withStack({ config: (fake) => H.baseConfig(fake) }, async ({ talvi }) => {
    talvi.writeSession({ id: '1111111111111111', title: '窄屏对话', created: 1, updated: 2, workdir: null, computer_confirm: true,
      messages: [{ role: 'user', content: '你好' }, { role: 'assistant', content: '好' }] });
    const page = await H.openPage(browser, talvi, { viewport: { width: 420, height: 800 } });
    await page.locator('#sideToggle').click();
    const row = page.locator('.srow', { hasText: '窄屏对话' });
    await row.getByRole('button', { name: '删除对话' }).waitFor({ state: 'visible' });
    await row.getByRole('button', { name: '标题', exact: true }).waitFor({ state: 'visible' });
    await H.screenshot(page, 'narrow-sidebar-actions-light');
    await page.evaluate(() => toast('一条提示'));
    const shown = await page.locator('.toast').boundingBox();
    const title = await page.locator('#topbar').boundingBox();
    assert.ok(shown.y >= title.y + title.height, 'the toast starts below the top bar');
    assert.deepEqual(page.errors, []);
  });
});

for (const width of [1280, 420]) {
  test('at ' + width + ' px the preview ' + (width < 760 ? 'covers the chat, with its close button' : 'sits beside the chat'), async () => {
    await H.withStack({ config: (fake) => H.baseConfig(fake) }, async ({ talvi }) => {
      require('node:fs').writeFileSync(require('node:path').join(talvi.work, 'note.md'), '# 预览标题\n\n一段文字。\n');
      const page = await H.openPage(browser, talvi, { viewport: { width, height: 800 } });
      const whole = (await page.locator('#main').boundingBox()).width;
      await page.evaluate(() => openPreview('note.md'));
      await page.locator('#pvBody h2', { hasText: '预览标题' }).waitFor();
      const pane = await page.locator('#preview').boundingBox();
      const chat = await page.locator('#main').boundingBox();
      const close = page.getByRole('button', { name: '关闭预览' });
      await insideViewport(page, close, '关闭预览');
      if (width < 760) {
        assert.deepEqual([pane.x, pane.y, pane.width, pane.height], [0, 0, width, 800], 'the pane fills the window');
        assert.equal(await page.evaluate(() => {
          const r = document.getElementById('preview').getBoundingClientRect();
          return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2).closest('#preview') !== null;
        }), true, 'the pane is on top of the chat');
        await H.screenshot(page, 'narrow-preview-' + width);
      } else {
        assert.ok(chat.width >= 300 && pane.x >= chat.x + chat.width - 1, 'chat ' + JSON.stringify(chat) + ' and pane ' + JSON.stringify(pane) + ' share the width');
      }
      await close.click();
      await page.locator('#preview').waitFor({ state: 'hidden' });
      assert.equal((await page.locator('#main').boundingBox()).width, whole, 'the chat has its whole width again');
      assert.deepEqual(page.errors, []);
    });
  });
}
