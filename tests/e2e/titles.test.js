// Conversation titles: renamed by hand (double-click, the row's 改名 button,
// the keyboard), regenerated for all only after a question, and named in the
// delete question. One talvi for the whole file; each test writes its own
// conversations.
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
  talvi = await H.Talvi.start({ config: H.baseConfig(fake) });
});
after(async () => {
  if (browser) await browser.close();
  if (talvi) await talvi.stop();
  if (fake) await fake.stop();
});

function conversation(id, title, updated) {
  const s = { id, title, created: 1, updated, workdir: null, computer_confirm: true,
    messages: [{ role: 'user', content: '帮我看看 ' + title }, { role: 'assistant', content: '好的' }] };
  talvi.writeSession(s);
  return s;
}

const stored = (id) => JSON.parse(fs.readFileSync(path.join(talvi.home, 'sessions', id + '.json'), 'utf8'));
const rowTitles = (page) => page.locator('#sessionList .srow .stitle').allTextContents();

for (const width of [1280, 420]) {
  test('at ' + width + ' px a conversation is renamed by double-click, by 改名 and by keyboard; Escape keeps the old title', async () => {
    const a = 'a' + String(width).padStart(15, '0'), b = 'b' + String(width).padStart(15, '0');
    conversation(a, '旧标题甲' + width, 100 + width);
    conversation(b, '旧标题乙' + width, 50 + width);
    await fake.reset();
    const page = await H.openPage(browser, talvi, { viewport: { width, height: 800 } });
    if (width < 760) await page.locator('#sideToggle').click();
    const rowA = page.locator('.srow[data-sid="' + a + '"]');
    const rowB = page.locator('.srow[data-sid="' + b + '"]');
    await rowA.waitFor();
    const before = await rowTitles(page);

    // Double-click on the title (a wide window; a narrow one has the button in view).
    if (width >= 760) {
      await rowA.locator('.stitle').dblclick();
    } else {
      await rowA.getByRole('button', { name: '重命名对话' }).click();
    }
    const field = rowA.getByRole('textbox', { name: '对话标题' });
    await field.waitFor();
    assert.equal(await field.evaluate((el) => el === document.activeElement), true, 'the field takes the focus');
    assert.equal(await field.inputValue(), '旧标题甲' + width);
    await field.fill('  我改的标题  ');
    await field.press('Enter');
    await page.locator('.toast', { hasText: '标题已保存' }).waitFor();
    await rowA.locator('.stitle', { hasText: '我改的标题' }).waitFor();
    const saved = stored(a);
    assert.equal(saved.title, '我改的标题');
    assert.equal(saved.updated, 100 + width, 'renaming does not move the conversation in the list');
    assert.deepEqual(await rowTitles(page), before.map((t) => (t === '旧标题甲' + width ? '我改的标题' : t)));

    // Escape leaves the title alone, and so does an empty one.
    await rowB.hover();
    await rowB.getByRole('button', { name: '重命名对话' }).click();
    const fieldB = rowB.getByRole('textbox', { name: '对话标题' });
    await fieldB.fill('不要这个');
    await fieldB.press('Escape');
    await fieldB.waitFor({ state: 'detached' });
    await rowB.hover();
    await rowB.getByRole('button', { name: '重命名对话' }).click();
    await fieldB.fill('   ');
    await fieldB.press('Enter');
    await fieldB.waitFor({ state: 'detached' });
    assert.equal(stored(b).title, '旧标题乙' + width);
    assert.equal(await rowB.locator('.stitle').textContent(), '旧标题乙' + width);

    // Keyboard only: Tab from the row reaches its 改名 button, Enter edits.
    await rowB.focus();
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), '重命名对话');
    await page.keyboard.press('Enter');
    await fieldB.waitFor();
    await page.keyboard.type('键盘改名');
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    await rowB.locator('.stitle', { hasText: '键盘改名' }).waitFor();
    assert.equal(stored(b).title, '键盘改名', 'the old title starts selected, so typing replaces it');
    assert.equal((await fake.chats()).length, 0, 'renaming by hand never asks the model');

    // The conversation on screen shows its new title at the top.
    await rowA.click();
    await page.locator('#convTitle', { hasText: '我改的标题' }).waitFor();
    if (width < 760) await H.screenshot(page, 'narrow-rename-' + width);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
}

test('the delete question names the conversation, and 取消 keeps it', async () => {
  const id = 'c000000000000001';
  conversation(id, '要删的对话', 5000);
  const page = await H.openPage(browser, talvi);
  const row = page.locator('.srow[data-sid="' + id + '"]');
  await row.hover();
  await row.getByRole('button', { name: '删除对话' }).click();
  const box = page.locator('.overlay[data-kind="confirm"] .dialog');
  await box.getByText('删除「要删的对话」？删除后无法恢复。').waitFor();
  await box.getByRole('button', { name: '取消' }).click();
  await box.waitFor({ state: 'detached' });
  assert.ok(fs.existsSync(path.join(talvi.home, 'sessions', id + '.json')));
  await row.hover();
  await row.getByRole('button', { name: '删除对话' }).click();
  await box.getByRole('button', { name: '删除' }).click();
  await row.waitFor({ state: 'detached' });
  assert.ok(!fs.existsSync(path.join(talvi.home, 'sessions', id + '.json')));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('regenerating every title asks first; 取消 asks the model nothing', async () => {
  for (const f of fs.readdirSync(path.join(talvi.home, 'sessions'))) fs.rmSync(path.join(talvi.home, 'sessions', f));
  conversation('d000000000000001', '标题一', 10);
  conversation('d000000000000002', '标题二', 20);
  await fake.reset();
  const page = await H.openPage(browser, talvi);
  await page.locator('.srow').nth(1).waitFor();
  const box = page.locator('.overlay[data-kind="confirm"] .dialog');
  await page.getByRole('button', { name: '整理全部标题' }).click();
  await box.getByText('重新生成全部 2 个对话的标题？手动改过的标题也会被替换。').waitFor();
  await page.keyboard.press('Escape');
  await box.waitFor({ state: 'detached' });
  assert.equal((await fake.chats()).length, 0);

  await fake.script(H.sse.text('新标题二'), H.sse.text('新标题一'));
  await page.getByRole('button', { name: '整理全部标题' }).click();
  await box.getByRole('button', { name: '重新生成' }).click();
  await page.locator('.toast', { hasText: '已整理 2 个，跳过 0 个，失败 0 个' }).waitFor();
  assert.equal((await fake.chats()).length, 2);
  await page.locator('.srow .stitle', { hasText: '新标题一' }).waitFor();
  assert.deepEqual((await rowTitles(page)).sort(), ['新标题一', '新标题二']);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
