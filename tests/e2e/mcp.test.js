// The settings dialog's MCP tab against the real routes: a server is added
// and its connection tested, a missing command is explained, JSON pasted
// from another program is imported, and the list is saved; a conversation's
// browser (the real @playwright/mcp from tests/mcp) is listed and closed.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const H = require('./harness');

const SCRIPT = path.resolve(__dirname, '..', 'support', 'mcp_script_server.py');
// The tools the scripted server lists, from its own table.
const SCRIPT_TOOLS = JSON.parse(execFileSync('python3', ['-c', [
  'import importlib.util, json, sys',
  "spec = importlib.util.spec_from_file_location('script', sys.argv[1])",
  'script = importlib.util.module_from_spec(spec)',
  'spec.loader.exec_module(script)',
  "print(json.dumps([[t['name'], t['description']] for t in script.TOOLS]))",
].join('\n'), SCRIPT], { encoding: 'utf8' }));

let browser;
before(async () => { browser = await H.launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

test('MCP tab: add a server, test it, see a missing command explained, import and save', async () => {
  await H.withStack({ config: (fake) => H.baseConfig(fake) }, async ({ talvi }) => {
    const page = await H.openPage(browser, talvi);
    await page.evaluate(() => openSettings());
    const dialog = page.locator('.dialog.wide');
    await dialog.waitFor();
    await dialog.locator('.settabs button', { hasText: 'MCP' }).click();
    await dialog.locator('.note', { hasText: '还没有 MCP 服务。' }).waitFor();

    await dialog.getByRole('button', { name: '添加服务' }).click();
    const field = (label, tag = 'input') => dialog.locator('.row', { hasText: label }).locator(tag);
    await field('名称').fill('脚本');
    await field('启动命令').fill('python3');
    await field('参数（每行一个）', 'textarea').fill(SCRIPT);
    await dialog.getByRole('button', { name: '测试连接' }).click();
    const result = dialog.locator('.result').last();
    await result.locator('div', { hasText: new RegExp('^✅ 已连接（\\d+ ms），提供 ' + SCRIPT_TOOLS.length + ' 个工具$') }).waitFor();
    assert.deepEqual(await result.locator('.note').allTextContents(), SCRIPT_TOOLS.map(([name, description]) => name + ' ' + description));
    await H.screenshot(page, 'settings-mcp-light');

    await field('启动命令').fill('talvi-no-such-command');
    await dialog.getByRole('button', { name: '测试连接' }).click();
    await dialog.locator('.result.err', { hasText: '❌ 找不到命令「talvi-no-such-command」。请确认已安装，或填写完整路径' }).waitFor();
    assert.match(await dialog.locator('.result.err').textContent(), /已查找的目录：\//);
    await field('启动命令').fill('python3');

    // Import: a remote server is refused with its name; a local one is added.
    await dialog.getByRole('button', { name: '导入 JSON 配置' }).click();
    const pasted = dialog.locator('textarea[placeholder^="{\\"mcpServers\\""]');
    await pasted.fill(JSON.stringify({ mcpServers: { remote: { url: 'http://127.0.0.1:9/mcp' } } }));
    await dialog.getByRole('button', { name: '导入', exact: true }).click();
    await dialog.locator('.result.err', { hasText: '「remote」是远程（HTTP）服务，目前只支持本地启动的服务' }).waitFor();
    await pasted.fill(JSON.stringify({ mcpServers: { time: { command: 'uvx', args: ['mcp-server-time'], disabled: true } } }));
    await dialog.getByRole('button', { name: '导入', exact: true }).click();
    await page.locator('.toast', { hasText: '导入 1 个服务' }).waitFor();
    await dialog.locator('.nodeitem', { hasText: 'time' }).locator('.nlat', { hasText: '已停用' }).waitFor();
    assert.equal(await field('启动命令').inputValue(), 'uvx');

    await dialog.getByRole('button', { name: '保存', exact: true }).click();
    await page.locator('.toast', { hasText: '设置已保存' }).waitFor();
    const saved = talvi.config().mcp;
    assert.equal(saved.length, 2);
    assert.deepEqual([saved[0].name, saved[0].command, saved[0].args, saved[0].enabled], ['脚本', 'python3', [SCRIPT], true]);
    assert.deepEqual([saved[1].name, saved[1].command, saved[1].args, saved[1].enabled], ['time', 'uvx', ['mcp-server-time'], false]);
    assert.match(saved[1].id, /^mcp-[0-9a-f]{8}$/);
    assert.deepEqual(page.errors, []);
  });
});

// The processes whose command line names `marker` (zombies left out).
function processesWith(marker) {
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    try {
      const stat = fs.readFileSync('/proc/' + name + '/stat', 'utf8');
      if (/^[ZX]$/.test(stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3))) continue;
      if (fs.readFileSync('/proc/' + name + '/cmdline', 'utf8').includes(marker)) found.push(Number(name));
    } catch (e) { /* gone meanwhile */ }
  }
  return found;
}

async function until(condition, what, timeout = H.WAIT) {
  const end = Date.now() + timeout;
  while (!condition()) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

test('MCP tab: a conversation\'s browser is listed with its title and times; 关闭 ends it', async () => {
  const peers = path.resolve(__dirname, '..', 'mcp', 'node_modules');
  assert.ok(fs.existsSync(path.join(peers, '@playwright', 'mcp', 'package.json')),
    '@playwright/mcp is not installed in tests/mcp: run scripts/install-deps.sh');
  // npx finds the installed package through the working folder's
  // node_modules; the registry is a closed port, so nothing is downloaded.
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'talvi-e2e-mcp-'));
  fs.symlinkSync(peers, path.join(work, 'node_modules'), 'dir');
  const server = {
    id: 'mcp-browser', name: 'browser', command: 'npx', args: ['-y', '@playwright/mcp@0.0.86'], cwd: work, enabled: true,
    env: { npm_config_registry: 'http://127.0.0.1:' + (await H.freePort()) + '/', npm_config_cache: path.join(work, 'npm-cache'), npm_config_fetch_retries: '0', npm_config_update_notifier: 'false' },
  };
  try {
    await H.withStack({ config: (fake) => Object.assign(H.baseConfig(fake, { agent: { confirm_mode: 'never' } }), { mcp: [server] }) }, async ({ fake, talvi }) => {
      await fake.script(H.sse.tools([{ name: 'mcp__browser__browser_navigate', args: { url: fake.baseUrl + '/models' } }]), H.sse.text('打开了'));
      const page = await H.openPage(browser, talvi);
      await H.sendMessage(page, '用浏览器打开模型列表');
      await H.waitIdle(page);
      const profiles = path.join(talvi.home, 'mcp', 'session-profiles');
      assert.ok(processesWith('--user-data-dir=' + profiles).length > 0, 'the conversation started its browser');

      await page.evaluate(() => openSettings());
      const dialog = page.locator('.dialog.wide');
      await dialog.waitFor();
      await dialog.locator('.settabs button', { hasText: 'MCP' }).click();
      const box = dialog.locator('.box', { hasText: '对话中运行的浏览器' });
      const item = box.locator('.allowitem');
      await item.waitFor();
      assert.equal(await item.count(), 1);
      assert.equal(await item.locator('b').textContent(), '用浏览器打开模型列表');
      // Seconds while young, whole minutes until it closes (600 s idle limit).
      const times = await item.locator('.muted').textContent();
      const m = /^已运行 (\d+) 秒 · 闲置 (\d+) 秒，(\d+) 分钟后自动关闭$/.exec(times);
      assert.ok(m, times);
      assert.ok(Number(m[1]) >= Number(m[2]), times);
      assert.ok(['9', '10'].includes(m[3]), times);
      await H.screenshot(page, 'settings-mcp-browsers');

      await item.getByRole('button', { name: '关闭' }).click();
      await box.waitFor({ state: 'detached' });
      assert.deepEqual((await talvi.api('/api/mcp/session_browsers')).browsers, []);
      await until(() => processesWith(profiles).length === 0, 'the browser to end', 15000);
      assert.deepEqual(page.errors, []);
    });
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
});
