// The settings dialog: first start, adding and testing a profile, and
// settings that change the next run.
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

test('first start opens the settings; a profile is added from a preset, tested and saved', async () => {
  await H.withStack({ config: null }, async ({ fake, talvi }) => {
    const page = await H.openPage(browser, talvi);
    // The default active profile has no key and a remote address.
    await page.locator('.toast', { hasText: '先填写 API Key 吧' }).waitFor();
    const dialog = page.locator('.dialog.wide');
    await dialog.waitFor();
    for (const tab of ['模型', '代理', '智能体', 'MCP', '记忆与技能']) await dialog.locator('.settabs button', { hasText: tab }).waitFor();
    assert.equal(await page.evaluate(() => document.getElementById('app').inert), true);
    await H.screenshot(page, 'settings-models-light');

    await dialog.getByRole('button', { name: '＋ 添加模型配置…' }).click();
    const presets = await page.locator('.menu button').allTextContents();
    assert.deepEqual(presets.slice(0, 4), ['DeepSeek', '通义千问', 'Kimi 月之暗面', '智谱 GLM']);
    assert.ok(presets.includes('命令行智能体：Gemini（仅付费 API Key）'));
    await page.locator('.menu button', { hasText: '自定义（OpenAI 兼容）' }).click();

    const form = dialog.locator('.pform');
    await form.locator('.row', { hasText: '显示名称' }).locator('input').fill('本地假模型');
    await form.locator('.row', { hasText: '接口地址' }).locator('input').fill(fake.baseUrl);
    await form.locator('.note', { hasText: '请求会发送到 ' + fake.baseUrl + '/chat/completions' }).waitFor();
    await form.locator('.row', { hasText: 'API Key' }).locator('input').fill('sk-e2e-abcdefghijkl');
    await form.locator('.row', { hasText: '模型名称' }).locator('input').first().fill('fake-model');

    // The model list comes from GET /models of the fake.
    await form.getByRole('button', { name: '获取列表' }).click();
    await form.locator('select option', { hasText: '从列表选择模型（共 2 个）…' }).waitFor({ state: 'attached' });

    // A test whose answer arrives after the model name changed is discarded.
    await fake.script({ sse: [Object.assign(H.chunk({ content: 'pong' }), { delay_ms: 1500 }), H.chunk({}, 'stop'), { done: true }] });
    await form.getByRole('button', { name: '测试当前模型' }).click();
    await form.locator('.row', { hasText: '模型名称' }).locator('input').first().fill('fake-model-2');
    // The button comes back once the answer is in.
    await page.waitForFunction(() => [...document.querySelectorAll('.pform button')].some((b) => b.textContent === '测试当前模型' && !b.disabled));
    assert.equal(await form.locator('.model-test-result').textContent(), '');

    await fake.script(H.sse.text('pong'));
    await form.getByRole('button', { name: '测试当前模型' }).click();
    await form.locator('.model-test-result', { hasText: /✅ 测试通过（\d+ ms），保存后可在对话中选择/ }).waitFor();
    await dialog.locator('.pitem.sel .tested').waitFor();

    await form.getByRole('button', { name: '设为全局默认' }).click();
    await dialog.locator('.pitem.sel .tag', { hasText: '全局默认' }).waitFor();
    await dialog.getByRole('button', { name: '保存', exact: true }).click();
    await page.locator('.toast', { hasText: '设置已保存' }).waitFor();
    await dialog.waitFor({ state: 'detached' });

    const saved = talvi.config();
    const p = saved.profiles.find((x) => x.name === '本地假模型');
    assert.ok(p, 'the new profile is saved');
    assert.equal(saved.active, p.id);
    assert.match(p.id, /^p[0-9a-z]+$/);
    assert.equal(p.api_key, 'sk-e2e-abcdefghijkl');
    assert.equal(p.model, 'fake-model-2');
    assert.match(p.tested_signature || '', /^[0-9a-f]{64}$/);
    // The tested profile is offered per conversation.
    const options = await page.locator('#optModel option').allTextContents();
    assert.ok(options.includes('本地假模型 · fake-model-2 · 不能看图'), options.join(' | '));
    assert.deepEqual(page.errors, []);
  });
});

test('settings dialog: validation, copy without signature, escape drops the draft, dark screenshots', async () => {
  await H.withStack({ config: (fake) => H.baseConfig(fake, { profile: { tested_signature: undefined } }) }, async ({ talvi }) => {
    const page = await H.openPage(browser, talvi, { colorScheme: 'dark' });
    await page.evaluate(() => openSettings());
    const dialog = page.locator('.dialog.wide');
    await dialog.waitFor();
    await dialog.locator('.setfoot .home', { hasText: '数据目录：' + talvi.home }).waitFor();
    await H.screenshot(page, 'settings-models-dark');

    await dialog.getByRole('button', { name: '复制' }).click();
    await dialog.locator('.pitem.sel', { hasText: '测试模型 副本' }).waitFor();
    await dialog.locator('.pform .row', { hasText: '接口地址' }).locator('input').fill('');
    await dialog.getByRole('button', { name: '保存', exact: true }).click();
    await page.locator('.toast', { hasText: '请填写名称和接口地址' }).waitFor();

    // Proxy mode "node" without a usable node is refused.
    await dialog.locator('.pform .row', { hasText: '接口地址' }).locator('input').fill('http://127.0.0.1:9/v1');
    await dialog.locator('.settabs button', { hasText: '代理' }).click();
    await dialog.locator('label', { hasText: '代理节点' }).first().locator('input').check();
    await dialog.getByRole('button', { name: '＋ 添加节点…' }).click();
    await page.locator('.menu button', { hasText: 'SOCKS5' }).click();
    await dialog.locator('input[data-k="nodeport"]').fill('');
    await dialog.getByRole('button', { name: '保存', exact: true }).click();
    await page.locator('.toast', { hasText: '请先添加一个可用的代理节点' }).waitFor();
    await H.screenshot(page, 'settings-proxy-dark');

    for (const tab of ['智能体', 'MCP', '记忆与技能']) {
      await dialog.locator('.settabs button', { hasText: tab }).click();
      await H.screenshot(page, 'settings-' + { '智能体': 'agent', 'MCP': 'mcp', '记忆与技能': 'memory' }[tab] + '-dark');
    }
    await dialog.locator('text=暂无技能。完成复杂任务后，智能体会把可复用的流程保存在这里。').waitFor();

    // Escape closes the dialog, after asking whether to drop the changes, and nothing was saved.
    await page.keyboard.press('Escape');
    await page.locator('.overlay[data-kind="confirm"]', { hasText: '放弃未保存的修改？' }).getByRole('button', { name: '放弃修改' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(talvi.config().profiles.length, 1);
    assert.equal(await page.evaluate(() => document.getElementById('app').inert), false);
    assert.deepEqual(page.errors, []);
  });
});

test('confirmation mode and disabled tools from the settings take effect in the next run', async () => {
  const config = (fake) => H.baseConfig(fake, { agent: { confirm_mode: 'never' } });
  await H.withStack({ config }, async ({ fake, talvi }) => {
    const page = await H.openPage(browser, talvi);
    // First run: mode "never" runs the command without asking.
    await fake.script(H.sse.tools([{ name: 'run_shell', args: { command: 'echo first' } }]), H.sse.text('好的'));
    await H.sendMessage(page, '运行一下');
    await H.waitIdle(page);
    assert.equal(await page.locator('.approval').count(), 0);
    let chats = await fake.waitChats(2);
    assert.ok(chats[0].tools.some((t) => t.function.name === 'web_search'));

    // Settings: ask every time, switch off web_search and list_dir.
    await page.locator('#settingsBtn').click();
    const dialog = page.locator('.dialog.wide');
    await dialog.locator('.settabs button', { hasText: '智能体' }).click();
    await dialog.locator('label', { hasText: '每次都询问我' }).locator('input').check();
    await dialog.locator('input[data-tool="web_search"]').uncheck();
    await dialog.locator('input[data-tool="list_dir"]').uncheck();
    await dialog.locator('.row', { hasText: '单轮最多步数' }).locator('input').fill('abc');
    await dialog.getByRole('button', { name: '保存', exact: true }).click();
    await page.locator('.toast', { hasText: '设置已保存' }).waitFor();
    const agent = talvi.config().agent;
    assert.equal(agent.confirm_mode, 'always');
    assert.deepEqual([...agent.disabled_tools].sort(), ['list_dir', 'web_search']);
    assert.equal(agent.max_steps, 20);

    // Next run: the tools are gone from the request and even "pwd" asks.
    await fake.script(H.sse.tools([{ name: 'run_shell', args: { command: 'pwd' } }]), H.sse.text('完成'));
    await H.sendMessage(page, '再来');
    const card = page.locator('.approval');
    await card.waitFor();
    chats = await fake.waitChats(3);
    const names = chats[2].tools.map((t) => t.function.name);
    assert.ok(!names.includes('web_search') && !names.includes('list_dir'), names.join(','));
    assert.ok(names.includes('run_shell'));
    await card.getByRole('button', { name: '允许', exact: true }).click();
    await H.waitIdle(page);
    assert.deepEqual(page.errors, []);
  });
});

test('every tab: command-line agent form, nodes, MCP servers, memory; failures show the server message', async () => {
  await H.withStack({ config: (fake) => H.baseConfig(fake) }, async ({ talvi }) => {
    const page = await H.openPage(browser, talvi);
    await page.evaluate(() => openSettings());
    const dialog = page.locator('.dialog.wide');
    const tab = (name) => dialog.locator('.settabs button', { hasText: name }).click();

    // 模型: a command-line agent preset.
    await dialog.getByRole('button', { name: '＋ 添加模型配置…' }).click();
    await page.locator('.menu button', { hasText: '命令行智能体：Codex' }).click();
    const form = dialog.locator('.pform');
    await form.locator('.row', { hasText: 'SSH 主机（留空 = 本机；Windows 上必须填）' }).waitFor();
    // Codex ships inside a macOS application; elsewhere the path stays blank.
    assert.equal(await form.locator('.row', { hasText: '程序路径（可留空）' }).locator('input').inputValue(), '');
    assert.equal(await form.locator('.row', { hasText: '程序' }).first().locator('select').inputValue(), 'codex');
    assert.equal(await form.locator('.row', { hasText: '权限（命令行智能体不能弹窗询问，要事先设好）' }).locator('select').inputValue(), 'read');
    await dialog.locator('.pitem.sel .psub', { hasText: 'Codex · 本机' }).waitFor();

    // 代理: one node of each kind, their forms, and the connectivity test's error.
    await tab('代理');
    for (const kind of ['Shadowsocks', 'Trojan', 'SOCKS5', 'NaiveProxy / HTTPS']) {
      await dialog.getByRole('button', { name: '＋ 添加节点…' }).click();
      await page.locator('.menu button', { hasText: kind }).click();
    }
    assert.deepEqual(await dialog.locator('.nodeitem .tag').allTextContents(), ['SS', 'Trojan', 'SOCKS5', 'Naive']);
    assert.deepEqual(await dialog.locator('.nodeitem .nsrv').allTextContents(), ['?:8388', '?:443', '?:1080', '?:443']);
    await dialog.locator('.nodeitem').first().click();
    await dialog.locator('.row', { hasText: '加密方式' }).waitFor();
    await dialog.locator('input[data-k="nodeserver"]').fill('127.0.0.1');
    await dialog.getByRole('button', { name: '全部测速' }).click();
    await dialog.locator('.nodeitem .nlat', { hasText: '✗ 失败' }).first().waitFor();
    await dialog.locator('input[data-k="proxytesturl"]').fill('http://127.0.0.1:9/');
    await dialog.getByRole('button', { name: '测试连通性' }).click();
    await dialog.locator('.result.err', { hasText: /^❌ / }).waitFor();

    // 智能体: no folder picker on this system.
    await tab('智能体');
    await dialog.getByRole('button', { name: '选择…' }).click();
    await page.locator('.toast', { hasText: '当前系统不支持弹出文件夹选择框，请直接输入路径' }).waitFor();
    await dialog.locator('text=当前版本 ').waitFor();

    // MCP: a browser server and a plain one.
    await tab('MCP');
    await dialog.getByRole('button', { name: '添加浏览器（独立窗口）' }).click();
    assert.equal(await dialog.locator('textarea[data-k="mcpargs"]').inputValue(), '-y\n@playwright/mcp@0.0.86');
    await dialog.getByRole('button', { name: '添加浏览器（用我的 Chrome）' }).click();
    assert.equal(await dialog.locator('textarea[data-k="mcpargs"]').inputValue(), '-y\n@playwright/mcp@0.0.86\n--extension');
    assert.equal(await dialog.locator('.nodeitem').count(), 1);
    await dialog.getByRole('button', { name: '添加服务' }).click();
    await dialog.locator('input[data-k="mcpname"]').fill('files');
    await dialog.locator('input[data-k="mcpcmd"]').fill('/bin/true');
    await dialog.locator('textarea[data-k="mcpenv"]').fill('TOKEN=abc');

    // 记忆与技能
    await tab('记忆与技能');
    await dialog.locator('textarea[data-k="memorytext"]').fill('- 用户喜欢简洁的回答');
    await dialog.getByRole('button', { name: '保存记忆' }).click();
    await page.locator('.toast', { hasText: '记忆已保存' }).waitFor();
    assert.match((await talvi.api('/api/memory')).text, /用户喜欢简洁的回答/);

    // Saving keeps every tab's edits.
    await dialog.getByRole('button', { name: '保存', exact: true }).click();
    await page.locator('.toast', { hasText: '设置已保存' }).waitFor();
    const saved = talvi.config();
    assert.equal(saved.profiles[1].kind, 'cli');
    assert.equal(saved.profiles[1].cli, 'codex');
    assert.deepEqual(saved.proxy.nodes.map((n) => [n.kind, n.port]), [['ss', 8388], ['trojan', 443], ['socks5', 1080], ['naive', 443]]);
    assert.deepEqual(saved.mcp.map((m) => [m.name, m.command]), [['browser', 'npx'], ['files', '/bin/true']]);
    assert.deepEqual(saved.mcp[1].env, { TOKEN: 'abc' });
    assert.match(saved.mcp[0].id, /^mcp-/);
    assert.deepEqual(page.errors, []);
  });
});

test('proxy nodes imported from pasted links: the first is selected and used, saved, masked when reopened, imported twice with two ids', async () => {
  await H.withStack({ config: (fake) => H.baseConfig(fake) }, async ({ talvi }) => {
    const page = await H.openPage(browser, talvi);
    await page.locator('#settingsBtn').click();
    const dialog = page.locator('.dialog.wide');
    await dialog.locator('.settabs button', { hasText: '代理' }).click();
    await dialog.locator('.note', { hasText: '还没有节点。' }).waitFor();

    const ssLink = 'ss://' + Buffer.from('aes-256-gcm:ss-secret-0001').toString('base64') + '@ss.example.com:8388#香港 01';
    const paste = [ssLink, 'trojan://trojan-secret-0002@tj.example.com:443?sni=cdn.example.com#日本+02', 'vmess://not-a-node'].join('\n');
    const importLinks = async (text) => {
      await dialog.getByRole('button', { name: '导入链接 / Surge 配置' }).click();
      await dialog.locator('textarea.field').fill(text);
      await dialog.getByRole('button', { name: '导入', exact: true }).click();
    };
    await importLinks(paste);
    await dialog.locator('.result', { hasText: '导入 2 个节点' }).waitFor();
    assert.equal(await dialog.locator('.result', { hasText: '导入 2 个节点' }).textContent(),
      '导入 2 个节点；未能识别：\nvmess://not-a-node…：暂不支持 vmess:// 链接');
    assert.equal(await dialog.locator('textarea.field').count(), 0, 'the paste box closes once nodes came');
    assert.deepEqual(await dialog.locator('.nodeitem .nname').allTextContents(), ['香港 01', '日本 02']);
    assert.deepEqual(await dialog.locator('.nodeitem .tag').allTextContents(), ['SS', 'Trojan']);
    assert.deepEqual(await dialog.locator('.nodeitem .nsrv').allTextContents(), ['ss.example.com:8388', 'tj.example.com:443']);
    // The first new node is selected, its form shows, and with no node in
    // use before it becomes the one used.
    await dialog.locator('.nodeitem.sel', { hasText: '香港 01' }).waitFor();
    assert.equal(await dialog.locator('input[data-k="nodename"]').inputValue(), '香港 01');
    assert.equal(await dialog.locator('input[data-k="nodeserver"]').inputValue(), 'ss.example.com');
    assert.equal(await dialog.locator('input[data-k="nodeport"]').inputValue(), '8388');
    assert.equal(await dialog.locator('.row', { hasText: '加密方式' }).locator('select').inputValue(), 'aes-256-gcm');
    assert.equal(await dialog.locator('input[data-k="nodepw"]').inputValue(), 'ss-secret-0001');
    assert.deepEqual(await dialog.locator('.nodeitem input[name="usednode"]').evaluateAll((radios) => radios.map((r) => r.checked)), [true, false]);

    await dialog.getByRole('button', { name: '保存', exact: true }).click();
    await page.locator('.toast', { hasText: '设置已保存' }).waitFor();
    await dialog.waitFor({ state: 'detached' });
    let proxy = talvi.config().proxy;
    assert.equal(proxy.nodes.length, 2);
    for (const n of proxy.nodes) assert.match(n.id, /^n[0-9a-f]{10}$/);
    assert.notEqual(proxy.nodes[0].id, proxy.nodes[1].id);
    const [ssNode, trojanNode] = proxy.nodes;
    assert.deepEqual(ssNode, { id: ssNode.id, name: '香港 01', kind: 'ss', server: 'ss.example.com', port: 8388, username: '', password: 'ss-secret-0001', method: 'aes-256-gcm', sni: '', skip_cert_verify: false });
    assert.deepEqual(trojanNode, { id: trojanNode.id, name: '日本 02', kind: 'trojan', server: 'tj.example.com', port: 443, username: '', password: 'trojan-secret-0002', method: '', sni: 'cdn.example.com', skip_cert_verify: false });
    assert.equal(proxy.node, ssNode.id);

    // Reopened, the dialog lists them and shows their passwords only masked,
    // as /api/config gives them.
    await page.locator('#settingsBtn').click();
    await dialog.locator('.settabs button', { hasText: '代理' }).click();
    assert.deepEqual(await dialog.locator('.nodeitem .nname').allTextContents(), ['香港 01', '日本 02']);
    await dialog.locator('.nodeitem.sel', { hasText: '香港 01' }).waitFor();
    assert.equal(await dialog.locator('input[data-k="nodepw"]').inputValue(), '••••••0001');
    assert.equal(await dialog.locator('input[data-k="nodepw"]').getAttribute('type'), 'password');
    await dialog.locator('.nodeitem', { hasText: '日本 02' }).click();
    assert.equal(await dialog.locator('input[data-k="nodepw"]').inputValue(), '••••••0002');
    assert.deepEqual((await talvi.api('/api/config')).proxy.nodes.map((n) => n.password), ['••••••0001', '••••••0002']);

    // The same link again is another node with an id of its own; the node in
    // use stays, the new one is selected.
    await importLinks(ssLink);
    await dialog.locator('.result', { hasText: '导入 1 个节点' }).waitFor();
    assert.equal(await dialog.locator('.result', { hasText: '导入 1 个节点' }).textContent(), '导入 1 个节点');
    assert.deepEqual(await dialog.locator('.nodeitem .nname').allTextContents(), ['香港 01', '日本 02', '香港 01']);
    assert.equal(await dialog.locator('.nodeitem').nth(2).getAttribute('class'), 'nodeitem sel');
    assert.equal(await dialog.locator('input[data-k="nodepw"]').inputValue(), 'ss-secret-0001');
    await dialog.getByRole('button', { name: '保存', exact: true }).click();
    // The first save's toast may still show: the dialog closing is the sign.
    await dialog.waitFor({ state: 'detached' });
    proxy = talvi.config().proxy;
    assert.deepEqual(proxy.nodes.map((n) => [n.name, n.password]), [['香港 01', 'ss-secret-0001'], ['日本 02', 'trojan-secret-0002'], ['香港 01', 'ss-secret-0001']]);
    assert.deepEqual(proxy.nodes.slice(0, 2).map((n) => n.id), [ssNode.id, trojanNode.id]);
    assert.match(proxy.nodes[2].id, /^n[0-9a-f]{10}$/);
    assert.equal(new Set(proxy.nodes.map((n) => n.id)).size, 3);
    assert.equal(proxy.node, ssNode.id);
    assert.deepEqual(page.errors, []);
  });
});

test('the computer-use box shows both permissions, and 「授权辅助功能」 asks for them', async () => {
  // A stand-in helper: accessibility missing until "request" grants it.
  const stub = fs.mkdtempSync(path.join(os.tmpdir(), 'talvi-e2e-computer-'));
  fs.writeFileSync(path.join(stub, 'status'), '{"ok":true,"text":"","accessibility":false,"screen":true}');
  fs.writeFileSync(path.join(stub, 'request.sh'),
    'echo \'{"ok":true,"text":"","accessibility":true,"screen":true}\' >"$dir/status"\n' +
    'echo \'{"ok":true,"text":"","accessibility":true,"screen":true}\'\n');
  const env = { TALVI_COMPUTER_HELPER: path.join(__dirname, '..', 'support', 'computer_stub.sh'), COMPUTER_STUB_DIR: stub };
  try {
    await H.withStack({ config: (fake) => H.baseConfig(fake), env }, async ({ talvi }) => {
      const page = await H.openPage(browser, talvi);
      await page.evaluate(() => openSettings());
      const dialog = page.locator('.dialog.wide');
      await dialog.locator('.settabs button', { hasText: '智能体' }).click();
      const permissions = dialog.locator('#computerPermissions');
      await permissions.locator('.note', { hasText: '辅助功能：未授权　屏幕截图：已授权' }).waitFor();
      await permissions.getByRole('button', { name: '授权辅助功能' }).click();
      await permissions.locator('.note', { hasText: '辅助功能：已授权　屏幕截图：已授权' }).waitFor();
      const runs = fs.readFileSync(path.join(stub, 'log'), 'utf8').split('<end>\0').map((r) => r.split('\0')[0]);
      assert.ok(runs.includes('request'), runs.join(' '));
      assert.deepEqual(page.errors, []);
    });
  } finally {
    fs.rmSync(stub, { recursive: true, force: true });
  }
});
