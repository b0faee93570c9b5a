// The settings dialog's MCP tab against the real routes: a server is added
// and its connection tested, a missing command is explained, JSON pasted
// from another program is imported, and the list is saved.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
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
