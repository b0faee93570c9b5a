// The sidebar's titles and deletion, the conversation's working directory,
// and quitting from the settings.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const H = require('./harness');

let browser;
before(async () => { browser = await H.launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

test('titles are regenerated one by one and all at once; a running conversation cannot be deleted', async () => {
  await H.withStack({ config: (fake) => H.baseConfig(fake) }, async ({ fake, talvi }) => {
    const page = await H.openPage(browser, talvi);
    await fake.script(H.sse.text('好的，我来整理。'));
    await H.sendMessage(page, '帮我把下载文件夹里的东西按类型分好');
    await H.waitIdle(page);
    const row = page.locator('.srow').first();

    await fake.script(H.sse.text('```\n# 标题：「整理下载文件夹」。'));
    await row.hover();
    await row.getByRole('button', { name: '标题' }).click();
    await page.locator('.toast', { hasText: '标题已保存' }).waitFor();
    await page.locator('.srow .stitle', { hasText: /^整理下载文件夹$/ }).waitFor();
    assert.equal(await page.locator('#convTitle').textContent(), '整理下载文件夹');

    await fake.script(H.sse.text('下载文件夹分类'));
    await page.locator('#titleAllBtn').click();
    await page.locator('.overlay[data-kind="confirm"]').getByRole('button', { name: '重新生成' }).click();
    await page.locator('.toast', { hasText: '已整理 1 个，跳过 0 个，失败 0 个' }).waitFor();
    await page.locator('.srow .stitle', { hasText: /^下载文件夹分类$/ }).waitFor();

    // While a run streams its conversation cannot be deleted.
    await fake.script(H.sse.slow('慢', 8000, '好了'));
    await H.sendMessage(page, '再来一次');
    await page.locator('.srow .spin').waitFor();
    await row.hover();
    await row.getByRole('button', { name: '删除对话' }).click();
    await page.locator('.toast', { hasText: '这个对话正在运行，请先等它完成或停止' }).waitFor();
    await H.waitIdle(page);

    await row.hover();
    await row.getByRole('button', { name: '删除对话' }).click();
    const confirm = page.locator('.overlay[data-kind="confirm"]');
    await confirm.getByText('删除「下载文件夹分类」？删除后无法恢复。').waitFor();
    // Escape cancels a confirmation.
    await page.keyboard.press('Escape');
    await confirm.waitFor({ state: 'detached' });
    await row.hover();
    await row.getByRole('button', { name: '删除对话' }).click();
    await confirm.getByRole('button', { name: '删除' }).click();
    await page.locator('.side-empty', { hasText: '暂无历史对话' }).waitFor();
    await page.locator('.empty h1').waitFor();
    assert.deepEqual(await talvi.api('/api/sessions'), []);
    assert.deepEqual(page.errors, []);
  });
});

test('the working directory is typed in when no folder picker exists; the run uses it', async () => {
  const config = (fake) => H.baseConfig(fake, { agent: { confirm_mode: 'never' } });
  await H.withStack({ config }, async ({ fake, talvi }) => {
    const page = await H.openPage(browser, talvi);
    const dir = path.join(talvi.work, 'project');
    fs.mkdirSync(dir);
    await page.locator('#optWorkdir').click();
    await page.locator('.menu button', { hasText: '选择文件夹…' }).click();
    const dialog = page.locator('.overlay[data-kind="workdir"]');
    await dialog.locator('h3', { hasText: '对话工作目录' }).waitFor();
    const field = dialog.locator('input');
    assert.equal(await field.getAttribute('placeholder'), '岚舟运行设备上的文件夹路径');
    await field.fill(dir);
    await dialog.getByRole('button', { name: '保存' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.locator('#optWorkdir').textContent(), '📁 ' + dir);

    await fake.script(H.sse.tools([{ name: 'run_shell', args: { command: 'pwd' } }]), H.sse.text('就在这里'));
    await H.sendMessage(page, '你在哪个目录');
    await H.waitIdle(page);
    const chats = await fake.waitChats(2);
    const tool = chats[1].messages.find((m) => m.role === 'tool');
    assert.ok(tool.content.includes(dir), tool.content);
    const [s] = await talvi.api('/api/sessions');
    assert.equal((await talvi.api('/api/sessions/' + s.id)).workdir, dir);
    // While the stored conversation is shown, the global default comes back.
    await page.locator('#optWorkdir').click();
    await page.locator('.menu button', { hasText: '使用全局默认目录' }).click();
    await page.locator('#optWorkdir', { hasText: '默认工作目录' }).waitFor();
    assert.equal((await talvi.api('/api/sessions/' + s.id)).workdir, null);
    assert.deepEqual(page.errors, []);
  });
});

test('"退出程序" asks, ends the program and leaves a closing page', async () => {
  await H.withStack({ config: (fake) => H.baseConfig(fake) }, async ({ talvi }) => {
    const page = await H.openPage(browser, talvi);
    await page.locator('#settingsBtn').click();
    await page.locator('.setfoot').getByRole('button', { name: '退出程序' }).click();
    const confirm = page.locator('.overlay[data-kind="confirm"]');
    await confirm.locator('text=退出岚舟？正在运行的任务会被中断。').waitFor();
    const exited = new Promise((resolve) => talvi.child.once('exit', (code) => resolve(code)));
    await confirm.getByRole('button', { name: '退出' }).click();
    await page.locator('text=岚舟已退出').waitFor();
    await page.locator('text=可以关闭这个页面了').waitFor();
    assert.equal(await exited, 0);
  });
});

test('"恢复默认设置…" with "清除全部数据" deletes the data, restarts on the same address and starts over', async () => {
  await H.withStack({ config: (fake) => H.baseConfig(fake) }, async ({ talvi }) => {
    talvi.writeSession({ id: 'abcdefabcdef0123', title: '旧对话', created: 1, updated: 2, workdir: null, computer_confirm: true, messages: [{ role: 'user', content: '你好' }] });
    fs.writeFileSync(path.join(talvi.home, 'memory.md'), '- 喜欢简短的回答\n', { mode: 0o600 });
    const page = await H.openPage(browser, talvi);
    await page.locator('.srow', { hasText: '旧对话' }).waitFor();
    await page.locator('#settingsBtn').click();
    await page.locator('.setfoot').getByRole('button', { name: '恢复默认设置…' }).click();
    const box = page.locator('.dialog', { hasText: '⚠️ 恢复默认设置' });
    await box.locator('text=岚舟随后会重启').waitFor();
    const exited = new Promise((resolve) => talvi.child.once('exit', (code) => resolve(code)));
    await box.getByRole('button', { name: '清除全部数据' }).click();
    try {
      await page.locator('h2', { hasText: '已恢复默认设置' }).waitFor();
      assert.equal(await exited, 0);
      // The restarted copy answers on the same address; the page reloads into a first start.
      await page.locator('.toast', { hasText: '先填写 API Key 吧' }).waitFor();
      assert.equal(await page.locator('.srow').count(), 0);
      assert.equal(fs.existsSync(path.join(talvi.home, 'memory.md')), false);
      assert.deepEqual(fs.readdirSync(path.join(talvi.home, 'sessions')), []);
      const config = talvi.config();
      assert.notEqual(config.active, 'fake');
      assert.ok(config.profiles.every((p) => p.id !== 'fake'));
      assert.deepEqual(page.errors, []);
    } finally {
      // The restarted copy is not our child: end it through the API.
      await talvi.api('/api/quit', {}).catch(() => {});
    }
  });
});

test('per-conversation model and proxy chosen before the first message go with it; reloadConfig() picks up new profiles', async () => {
  await H.withStack({ config: (fake) => H.baseConfig(fake) }, async ({ fake, talvi }) => {
    const page = await H.openPage(browser, talvi);
    assert.deepEqual(await page.locator('#optModel option').allTextContents(), ['默认 · 测试模型 · fake-model', '暂无已测试模型']);

    // A second profile, tested through the real route, saved behind the page's back.
    const config = talvi.config();
    const second = H.modelProfile(fake, { id: 'second', name: '第二模型', model: 'fake-model-2', vision: true });
    await fake.script(H.sse.text('pong'));
    second.tested_signature = (await talvi.api('/api/test_model', { profile: second, proxy: config.proxy })).tested_signature;
    config.profiles.push(second);
    await talvi.api('/api/config', config);
    await page.evaluate(() => reloadConfig());
    await page.locator('#optModel option', { hasText: '第二模型 · fake-model-2 · 能看图' }).waitFor({ state: 'attached' });

    await page.locator('#optModel').selectOption('second');
    await page.waitForFunction(() => profileID === 'second' && !optsSaving);
    await page.locator('#optProxy').click();
    await page.locator('.menu button', { hasText: /^直连$/ }).click();
    await page.locator('#optProxy', { hasText: '代理 · 直连' }).waitFor();

    await fake.script(H.sse.text('第二个模型在回答'));
    await H.sendMessage(page, '用第二个模型');
    await H.waitIdle(page);
    const chats = await fake.waitChats(2);
    assert.equal(chats[1].model, 'fake-model-2');
    const [s] = await talvi.api('/api/sessions');
    const stored = await talvi.api('/api/sessions/' + s.id);
    assert.equal(stored.profile_id, 'second');
    assert.equal(stored.proxy_choice, 'none');
    // A new conversation starts from the defaults again.
    await page.locator('#newChatBtn').click();
    assert.equal(await page.locator('#optModel').inputValue(), '');
    await page.locator('#optProxy', { hasText: '代理 · 全局 · 直连' }).waitFor();
    assert.deepEqual(page.errors, []);
  });
});
