// A command-line agent in the page: a profile added from the Claude Code
// preset, pointed at the fake agent (tests/support/fake_agent) and tested,
// then a conversation with it whose refused command is approved on its card.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const H = require('./harness');

const FAKE_AGENT = process.env.FAKE_AGENT_BINARY || path.resolve(__dirname, '..', '..', 'build', 'tests', 'fake-agent');

// talvi starts the agent through the login shell of $SHELL: a plain one, so
// that the developer's own profile files play no part (HOME is the harness's
// empty folder).
process.env.SHELL = '/bin/sh';

const quoted = (word) => "'" + String(word).replaceAll("'", "'\\''") + "'";

// The fake agents' folder as FakeAgentHome (tests/support/fake_agents.h)
// makes it: wrapper scripts that exec the fake with its agent and this home,
// the scenario the invocations play, and the record each one leaves.
class FakeAgentHome {
  constructor() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'talvi-e2e-agents-'));
    fs.chmodSync(this.dir, 0o700);
  }

  // Writes a wrapper for `agent` at `inside` (a path in the home) and answers
  // its absolute path.
  makeProgram(agent, inside) {
    const file = path.join(this.dir, inside);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, '#!/bin/sh\nexec ' + quoted(FAKE_AGENT) + ' --as ' + quoted(agent) + ' --home ' + quoted(this.dir) + ' "$@"\n');
    fs.chmodSync(file, 0o755);
    return file;
  }

  setScenario(scenario) {
    const temp = path.join(this.dir, 'scenario.json.tmp');
    fs.writeFileSync(temp, JSON.stringify(scenario));
    fs.renameSync(temp, path.join(this.dir, 'scenario.json'));
  }

  // The records of the invocations so far, in their order.
  records() {
    const folder = path.join(this.dir, 'records');
    if (!fs.existsSync(folder)) return [];
    return fs.readdirSync(folder).filter((n) => /^\d+\.json$/.test(n))
      .sort((a, b) => parseInt(a, 10) - parseInt(b, 10))
      .map((n) => JSON.parse(fs.readFileSync(path.join(folder, n), 'utf8')));
  }

  remove() { fs.rmSync(this.dir, { recursive: true, force: true }); }
}

let browser;
before(async () => { browser = await H.launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

test('a Claude Code profile from its preset is tested, then its refused command is approved in the conversation', async () => {
  const agents = new FakeAgentHome();
  try {
    const program = agents.makeProgram('claude', 'Claude 程序/claude');
    agents.setScenario({ version: '2.1.7 (Claude Code)', runs: [{ session: 'e2e-session', deny_bash: ['rm -rf build'] }] });
    await H.withStack({ config: (fake) => H.baseConfig(fake) }, async ({ talvi }) => {
      const page = await H.openPage(browser, talvi);
      await page.locator('#settingsBtn').click();
      const dialog = page.locator('.dialog.wide');
      await dialog.getByRole('button', { name: '＋ 添加模型配置…' }).click();
      await page.locator('.menu button', { hasText: '命令行智能体：Claude Code' }).click();
      const form = dialog.locator('.pform');
      assert.equal(await form.locator('.row', { hasText: '显示名称' }).locator('input').inputValue(), 'Claude Code');
      await form.locator('.row', { hasText: '程序路径（可留空）' }).locator('input').fill(program);
      await form.getByRole('button', { name: '测试连接' }).click();
      await form.locator('.model-test-result', { hasText: /^✅ 连接成功（\d+ ms）：2\.1\.7 \(Claude Code\)，保存后可在对话中选择$/ }).waitFor();
      await dialog.locator('.pitem.sel .tested').waitFor();
      await H.screenshot(page, 'settings-cli-agent-light');
      await dialog.getByRole('button', { name: '保存', exact: true }).click();
      await page.locator('.toast', { hasText: '设置已保存' }).waitFor();
      await dialog.waitFor({ state: 'detached' });

      const profile = talvi.config().profiles.find((p) => p.kind === 'cli');
      assert.ok(profile, 'the agent profile is saved');
      assert.deepEqual([profile.name, profile.cli, profile.command, profile.permission],
        ['Claude Code', 'claude', program, 'read']);
      assert.match(profile.tested_signature || '', /^[0-9a-f]{64}$/);

      // The conversation goes to the agent.
      await page.locator('#optModel option', { hasText: 'Claude Code · Claude Code · 不能看图' }).waitFor({ state: 'attached' });
      await page.locator('#optModel').selectOption(profile.id);
      await page.waitForFunction((id) => profileID === id && !optsSaving, profile.id);
      await H.sendMessage(page, '清理构建目录');

      const card = page.locator('.approval').first();
      await card.waitFor();
      assert.equal(await card.locator('div').first().textContent(), '⚠️ 智能体请求Claude Code 需要你批准：');
      assert.equal(await card.locator('pre').textContent(),
        'Claude Code 在非交互模式下不能自己询问，下面的操作被自动拒绝了。批准后它会接着刚才的任务执行这些操作：\n\nBash（rm -rf build）');
      // The agent's answer so far is on screen above the card.
      assert.equal((await page.locator('.msg.bot').first().textContent()).includes('清理构建目录'), true);
      await page.locator('.srow .dot[title="等待你确认"]').waitFor();
      await H.screenshot(page, 'cli-agent-approval-light');
      await card.getByRole('button', { name: '允许', exact: true }).click();
      await card.locator('.note', { hasText: '✅ 已允许' }).waitFor();
      await H.waitIdle(page);

      // The continuation the agent was given shows as a message of the user's,
      // then the resumed agent runs the command and answers.
      const continuation = '（用户已在岚舟里批准了刚才被拒绝的操作：Bash(rm -rf build)。请接着完成刚才的任务。）';
      assert.deepEqual(await page.locator('.msg.user .bubble').allTextContents(), ['清理构建目录', continuation]);
      const bots = page.locator('.msg.bot');
      assert.equal(await bots.count(), 2);
      const tools = await bots.nth(1).locator('.tool').evaluateAll((cs) => cs.map((c) => [c.querySelector('.tname').textContent, c.querySelector('.targs').textContent, c.querySelector('.st').textContent]));
      assert.deepEqual(tools, [['Bash', 'rm -rf build', '✓']]);
      assert.ok((await bots.nth(1).textContent()).includes(continuation));

      const records = agents.records();
      assert.equal(records.length, 3, JSON.stringify(records.map((r) => r.argv)));
      assert.deepEqual(records[0].argv, ['--version']);
      assert.equal(records[1].prompt, '清理构建目录');
      const resumed = records[2].argv.join(' ');
      assert.ok(resumed.includes('--allowedTools Bash(rm -rf build) --resume e2e-session'), resumed);
      assert.equal(records[2].prompt, continuation);

      const [s] = await talvi.api('/api/sessions');
      const stored = await talvi.api('/api/sessions/' + s.id);
      assert.equal(stored.profile_id, profile.id);
      assert.deepEqual(stored.cli_allow, { [profile.id]: ['Bash(rm -rf build)'] });
      assert.deepEqual(stored.cli_sessions, { [profile.id]: 'e2e-session' });

      // Reloaded, the stored conversation shows the same messages and card.
      await page.reload();
      await page.waitForFunction(() => CFG !== null);
      await page.locator('.srow', { hasText: '清理构建目录' }).click();
      await page.locator('.msg.bot .tool').first().waitFor();
      assert.deepEqual(await page.locator('.msg.user .bubble').allTextContents(), ['清理构建目录', continuation]);
      const toolsStored = await page.locator('.msg.bot .tool').evaluateAll((cs) => cs.map((c) => [c.querySelector('.tname').textContent, c.querySelector('.targs').textContent, c.querySelector('.st').textContent]));
      assert.deepEqual(toolsStored, tools);
      // The resumed agent's answer comes after its command's card.
      const shownStored = await page.locator('#chat').textContent();
      assert.ok(shownStored.endsWith('ran: rm -rf build' + continuation), shownStored);
      assert.deepEqual(page.errors, []);
    });
  } finally {
    agents.remove();
  }
});
