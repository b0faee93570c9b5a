// The computer-use routes and the page's computer pieces in headless
// Chromium, against `talvi web --headless` driving the real talvi-computer on
// the GTK test application, all on the virtual desktop that run.sh starts
// (computer_page). The browser tests' harness (tests/e2e) supplies talvi,
// the fake model service and Chromium.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const H = require('../e2e/harness.js');

const HELPER = process.env.TALVI_COMPUTER_BINARY;
const TESTAPP = path.join(__dirname, '..', 'support', 'testapp.py');
const CUA_DRIVER = path.join(__dirname, '..', 'support', 'fake_cua_driver.py');
const NOTES_ID = 'local.talvi.testapp';
const MAIN = '便笺主窗口';
const COUNT_BUTTON = '0.0.1.0';  // 「计数」 in the main window

let browser, app, log;

// The test application's events so far (its JSON-lines witness log).
function appEvents(kind) {
  if (!fs.existsSync(log)) return [];
  return fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)).filter((e) => e.event === kind);
}

async function waitFor(check, what) {
  const end = Date.now() + H.WAIT;
  while (!check()) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

before(async () => {
  assert.ok(HELPER && fs.existsSync(HELPER), 'TALVI_COMPUTER_BINARY 未设置');
  log = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'talvi-computer-page-')), 'app.log');
  app = spawn('/usr/bin/python3', [TESTAPP, '--id', NOTES_ID], {
    env: Object.assign({}, process.env, { TALVI_TESTAPP_LOG: log }), stdio: 'ignore',
  });
  await waitFor(() => appEvents('layout').some((e) => e.title === MAIN), 'the test application');
  browser = await H.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (app) app.kill('SIGTERM');
  fs.rmSync(path.dirname(log), { recursive: true, force: true });
});

// A configuration with computer use on.
function computerConfig(fake, { profiles, agent = {} } = {}) {
  return H.baseConfig(fake, {
    active: 'text',
    profiles: profiles || [H.modelProfile(fake, { id: 'text', name: '文字模型' })],
    agent: Object.assign({ computer_use: true, computer_overlay: false, computer_overlay_confirmed: true, always_allow: [] }, agent),
  });
}

// talvi's environment: the real helper, on this display.
function computerEnv(extra = {}) {
  return Object.assign({ TALVI_COMPUTER_HELPER: HELPER, DISPLAY: process.env.DISPLAY }, extra);
}

test('the routes answer from the real helper: status, permissions, Cua Driver, preview', async () => {
  for (const [driver, installed] of [[CUA_DRIVER, true], ['support/fake_cua_driver.py', false]]) {
    const env = computerEnv({ TALVI_CUA_DRIVER: driver });
    await H.withStack({ config: (fake) => computerConfig(fake), env }, async ({ talvi }) => {
      assert.deepEqual(await talvi.api('/api/computer/status'),
        { available: true, accessibility: true, screen: true, cua_installed: installed });
      if (!installed) return;
      assert.deepEqual(await talvi.api('/api/computer/request', {}), { accessibility: true, screen: true });
      assert.deepEqual(await talvi.api('/api/computer/preview', { app: NOTES_ID }), { ok: true });
      await assert.rejects(talvi.api('/api/computer/preview', { app: '没有这个程序' }),
        (e) => e.status === 400 && e.data.error.startsWith('没有找到正在运行的「没有这个程序」。正在运行的 App：'));
      await assert.rejects(talvi.api('/api/computer/preview', {}), (e) => e.status === 400);
    });
  }
});

test('settings show both permissions from the helper; a model without images gets the hint and a way out', async () => {
  await H.withStack({ config: (fake) => computerConfig(fake), env: computerEnv() }, async ({ fake, talvi }) => {
    // A second profile that takes images, tested through the real route.
    const config = talvi.config();
    const vision = H.modelProfile(fake, { id: 'vision', name: '看图模型', model: 'fake-model-2', vision: true });
    await fake.script(H.sse.text('pong'));
    vision.tested_signature = (await talvi.api('/api/test_model', { profile: vision, proxy: config.proxy })).tested_signature;
    config.profiles.push(vision);
    await talvi.api('/api/config', config);

    const page = await H.openPage(browser, talvi);
    const hint = page.locator('#visionHint');
    await hint.getByText('「文字模型」不能看图：电脑操作的截图会换成界面元素和文字识别，图标、图片类目标可能找不准').waitFor();
    await hint.getByRole('button', { name: '换成「看图模型」' }).click();
    await hint.waitFor({ state: 'hidden' });

    await page.evaluate(() => openSettings());
    const dialog = page.locator('.dialog.wide');
    await dialog.locator('.settabs button', { hasText: '智能体' }).click();
    await dialog.getByText('允许操作本机程序（截图、读取界面、点击、输入）').waitFor();
    await dialog.locator('#computerPermissions .note', { hasText: '辅助功能：已授权　屏幕截图：已授权' }).waitFor();
    await H.screenshot(page, 'computer-settings');
    assert.deepEqual(page.errors, []);
  });
});

test('「始终允许此 App」 acts at once, lists the app in settings, and 「撤销」 takes it back', async () => {
  await H.withStack({ config: (fake) => computerConfig(fake), env: computerEnv() }, async ({ fake, talvi }) => {
    await fake.script(
      H.sse.tools([{ id: 'call_click', name: 'computer_click', args: { app: NOTES_ID, window: MAIN, element: COUNT_BUTTON } }]),
      H.sse.text('点好了'));
    const clicks = appEvents('clicked').filter((e) => e.field === '计数').length;
    const page = await H.openPage(browser, talvi);
    await H.sendMessage(page, '点一下计数');
    const card = page.locator('.approval');
    await card.getByText('操作「' + NOTES_ID + '」').waitFor();
    assert.equal(await card.locator('pre').innerText(), 'App：' + NOTES_ID + '\n窗口：「' + MAIN + '」\n点击 元素 ' + COUNT_BUTTON);
    await card.getByRole('button', { name: '始终允许此 App' }).click();
    await card.getByText('✅ 已设为始终允许（可在 设置 → 智能体 中撤销）').waitFor();
    await page.locator('.msg.bot', { hasText: '点好了' }).waitFor();
    await H.waitIdle(page);
    assert.equal(appEvents('clicked').filter((e) => e.field === '计数').length, clicks + 1);
    assert.deepEqual(talvi.config().agent.always_allow, ['computer:' + NOTES_ID]);

    await page.evaluate(() => openSettings());
    const dialog = page.locator('.dialog.wide');
    await dialog.locator('.settabs button', { hasText: '智能体' }).click();
    const item = dialog.locator('.allowitem', { hasText: '操作程序：' + NOTES_ID });
    await item.getByRole('button', { name: '撤销' }).click();
    await item.waitFor({ state: 'detached' });
    await dialog.getByText('没有始终允许的操作。').waitFor();
    await dialog.getByRole('button', { name: '保存', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(talvi.config().agent.always_allow, []);
    assert.deepEqual(page.errors, []);
  });
});
