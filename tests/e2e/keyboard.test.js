// Keyboard and screen readers: Tab reaches conversation rows, tool-card
// headers, file references and profiles, Enter opens them; focus moves into
// dialogs, stays there and comes back; icon buttons and fields have names.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const H = require('./harness');

let browser;
before(async () => { browser = await H.launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

// What has focus, as a short description.
const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  if (!el) return '';
  if (el.classList.contains('srow')) return 'row:' + el.dataset.sid;
  if (el.classList.contains('toolhead')) return 'tool:' + el.parentElement.dataset.toolId;
  if (el.classList.contains('fileref')) return 'file:' + el.dataset.path;
  if (el.classList.contains('pitem')) return 'profile:' + el.dataset.pid;
  return el.tagName + (el.closest('.overlay') ? ':dialog' : '');
});

async function tabUntil(page, wanted, limit = 80) {
  for (let i = 0; i < limit; i++) {
    if (await focused(page) === wanted) return;
    await page.keyboard.press('Tab');
  }
  assert.fail('Tab never reached ' + wanted);
}

test('Tab reaches rows, tool headers, file references and profiles; dialogs keep and return focus', async () => {
  const config = (fake) => H.baseConfig(fake, {
    profiles: [H.modelProfile(fake), H.modelProfile(fake, { id: 'second', name: '第二个' })],
  });
  await H.withStack({ config }, async ({ talvi }) => {
    talvi.writeSession({ id: '1111111111111111', title: '第一个对话', created: 1, updated: 3, workdir: null, computer_confirm: true,
      messages: [{ role: 'user', content: '看看' },
        { role: 'assistant', content: '', tool_calls: [{ id: 't1', type: 'function', function: { name: 'list_dir', arguments: '{}' } }] },
        { role: 'tool', tool_call_id: 't1', content: 'a.md  (1 B)', status: 'ok' },
        { role: 'assistant', content: '见 `说明.md`。' }] });
    talvi.writeSession({ id: '2222222222222222', title: '第二个对话', created: 1, updated: 2, workdir: null, computer_confirm: true,
      messages: [{ role: 'user', content: '你好' }, { role: 'assistant', content: '好' }] });
    const page = await H.openPage(browser, talvi);
    await page.locator('.srow').nth(1).waitFor();
    assert.equal(await page.locator('.srow button[aria-label="删除对话"]').count(), 2);

    await page.locator('#newChatBtn').focus();
    await tabUntil(page, 'row:2222222222222222');
    await page.keyboard.press('Enter');
    await page.locator('#convTitle', { hasText: '第二个对话' }).waitFor();
    await page.locator('#newChatBtn').focus();
    await tabUntil(page, 'row:1111111111111111');
    await page.keyboard.press('Enter');
    await page.locator('#convTitle', { hasText: '第一个对话' }).waitFor();

    await tabUntil(page, 'tool:t1');
    await page.keyboard.press('Enter');
    await page.locator('.tool.open[data-tool-id="t1"]').waitFor();
    await tabUntil(page, 'file:说明.md');
    await page.keyboard.press('Enter');
    await page.locator('#preview:not([hidden])').waitFor();

    // The settings dialog takes the focus, keeps it and gives it back.
    await page.locator('#settingsBtn').focus();
    await page.keyboard.press('Enter');
    const dialog = page.locator('.dialog.wide');
    await dialog.waitFor();
    await page.waitForFunction(() => document.activeElement.closest('.overlay') !== null);
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press('Tab');
      assert.match(await focused(page), /dialog$|^profile:/, 'focus stays in the dialog');
    }
    await tabUntil(page, 'profile:second');
    await page.keyboard.press('Enter');
    await dialog.locator('.pitem.sel[data-pid="second"]').waitFor();
    assert.equal(await focused(page), 'profile:second');
    assert.equal(await dialog.getByRole('button', { name: '显示密钥' }).count(), 1);
    // Every text field and list of the form has a label.
    const unlabelled = await page.evaluate(() => [...document.querySelectorAll('.pform input:not([type=checkbox]):not([type=radio]), .pform select, .pform textarea')]
      .filter((el) => !el.labels.length && !el.getAttribute('aria-label') && el.closest('.row') && el.closest('.row').querySelector('.lbl'))
      .map((el) => el.outerHTML.slice(0, 80)));
    assert.deepEqual(unlabelled, []);
    await page.getByLabel('显示名称').fill('改名');
    // An edit is not dropped without asking: Escape asks, Escape again goes back to the field, Enter drops it.
    await page.keyboard.press('Escape');
    const ask = page.locator('.overlay[data-kind="confirm"]', { hasText: '放弃未保存的修改？' });
    await ask.waitFor();
    await page.keyboard.press('Escape');
    await ask.waitFor({ state: 'detached' });
    assert.equal(await dialog.count(), 1, 'the dialog stays');
    assert.equal(await page.evaluate(() => document.activeElement.closest('.row') && document.activeElement.closest('.row').textContent.startsWith('显示名称')), true,
      'the focus goes back to the field it left');
    await page.keyboard.press('Escape');
    await ask.waitFor();
    await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'settingsBtn');
    assert.deepEqual(page.errors, []);
  });
});
