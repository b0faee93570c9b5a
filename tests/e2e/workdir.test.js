// Working directories that do not exist: refused where they are chosen,
// named when a saved default has vanished, and a refused message stays in
// the input box.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const H = require('./harness');

let browser;
before(async () => { browser = await H.launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

async function refusal(promise) {
  try { await promise; } catch (e) { return [e.status, e.data]; }
  return [200, null];
}

test('the API refuses a folder that is not there, in the settings and per conversation', async () => {
  await H.withStack({ config: (fake) => H.baseConfig(fake) }, async ({ talvi }) => {
    const file = path.join(talvi.work, 'notes.txt');
    fs.writeFileSync(file, 'x');
    const shown = await talvi.api('/api/config');
    const before = fs.readFileSync(path.join(talvi.home, 'config.json'), 'utf8');
    for (const dir of ['/nonexistent/dir', file, '~/nope']) {
      const body = JSON.parse(JSON.stringify(shown));
      body.agent.workdir = dir;
      assert.deepEqual(await refusal(talvi.api('/api/config', body)), [400, { error: '工作目录不存在：' + dir }], dir);
      assert.deepEqual(await refusal(talvi.api('/api/workdir', { session_id: null, workdir: dir }, 'PUT')),
        [400, { error: '工作目录不存在：' + dir }], dir);
    }
    assert.equal(fs.readFileSync(path.join(talvi.home, 'config.json'), 'utf8'), before);
    // An existing folder, "~" and the default (null, "") still pass.
    for (const dir of [talvi.work, '~', null, '']) {
      assert.deepEqual(await talvi.api('/api/workdir', { session_id: null, workdir: dir }, 'PUT'), { workdir: dir });
    }
  });
});

test('the page shows the refusals under their fields and keeps a refused message', async () => {
  await H.withStack({ config: (fake) => H.baseConfig(fake) }, async ({ fake, talvi }) => {
    const page = await H.openPage(browser, talvi);

    // Settings: the error sits under the field, the dialog stays open, nothing is saved.
    await page.locator('#settingsBtn').click();
    const dialog = page.locator('.dialog.wide');
    await dialog.locator('.settabs button', { hasText: '智能体' }).click();
    const field = dialog.locator('.row', { hasText: '工作目录' }).first().locator('input');
    await field.fill('/nonexistent/dir');
    await dialog.locator('.settabs button', { hasText: '模型' }).click();
    await dialog.getByRole('button', { name: '保存', exact: true }).click();
    await page.locator('.toast', { hasText: '工作目录不存在：/nonexistent/dir' }).waitFor();
    await dialog.locator('#err-workdir', { hasText: '工作目录不存在：/nonexistent/dir' }).waitFor();
    assert.equal(await dialog.locator('.settabs button.on').textContent(), '智能体');
    assert.equal(talvi.config().agent.workdir, talvi.work);
    await field.fill(talvi.work);
    await dialog.locator('#err-workdir').waitFor({ state: 'detached' });
    await dialog.getByRole('button', { name: '保存', exact: true }).click();
    await page.locator('.toast', { hasText: '设置已保存' }).waitFor();

    // A conversation whose own folder is chosen in the manual dialog.
    await fake.script(H.sse.text('第一轮'));
    await H.sendMessage(page, '你好');
    await H.waitIdle(page);
    const own = fs.mkdtempSync(path.join(os.tmpdir(), 'talvi-e2e-own-'));
    await page.locator('#optWorkdir').click();
    await page.locator('.menu button', { hasText: '选择文件夹…' }).click();
    const wd = page.locator('.overlay[data-kind="workdir"]');
    await wd.locator('input').fill('/nonexistent/dir');
    await wd.getByRole('button', { name: '保存' }).click();
    await wd.locator('.note.err', { hasText: '工作目录不存在：/nonexistent/dir' }).waitFor();
    await wd.locator('input').fill(own);
    await wd.getByRole('button', { name: '保存' }).click();
    await wd.waitFor({ state: 'detached' });
    await page.locator('#optWorkdir', { hasText: own }).waitFor();

    // The folder goes away: the send is refused and the typed text stays.
    fs.rmSync(own, { recursive: true, force: true });
    await H.sendMessage(page, '还在吗');
    await page.locator('.msg.bot .warn', { hasText: '⚠️ 工作目录不存在或不可访问：' + own }).waitFor();
    await H.waitIdle(page);
    assert.equal(await page.locator('#input').inputValue(), '还在吗');
    assert.equal((await fake.chats()).length, 1);
    assert.deepEqual(page.errors, []);
  });
});

test('a saved default folder that vanished is named in a notice and the run works in the home folder', async () => {
  await H.withStack({ config: (fake) => H.baseConfig(fake) }, async ({ fake, talvi }) => {
    const page = await H.openPage(browser, talvi);
    fs.rmSync(talvi.work, { recursive: true, force: true });
    await fake.script(H.sse.tools([{ name: 'list_dir', args: {} }]), H.sse.text('列好了'));
    await H.sendMessage(page, '列一下');
    await page.locator('.msg.bot .info', { hasText: 'ℹ️ 工作目录 ' + talvi.work + ' 不存在，已改用 ' + talvi.userHome }).waitFor();
    await H.waitIdle(page);
    const chats = await fake.waitChats(2);
    const result = chats[1].messages.find((m) => m.role === 'tool');
    assert.ok(result.content.startsWith(talvi.userHome), result.content);
    await H.screenshot(page, 'workdir-notice-light');
  });
});
