// Shared pieces of the browser tests: the fake model service, a talvi process
// with its own data home, headless Chromium, and the SSE answers the fake
// model sends.
//
// Every process a test starts is recorded by PID and ended by that PID when
// the test ends. Binaries come from the build (TALVI_BINARY,
// FAKE_MODEL_BINARY, set by ctest); Chromium is Debian's /usr/bin/chromium.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const net = require('node:net');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '..', '..');
const TALVI = process.env.TALVI_BINARY || path.join(ROOT, 'build', 'talvi');
const FAKE = process.env.FAKE_MODEL_BINARY || path.join(ROOT, 'build', 'tests', 'fake-model');
const CHROMIUM = process.env.CHROMIUM_BINARY || '/usr/bin/chromium';
const SCREENSHOTS = process.env.TALVI_SCREENSHOTS || path.join(__dirname, 'screenshots');
const TOKEN = 'e2e0123456789abcdef0123456789abc';  // 32 characters, fixed
// Under AddressSanitizer on a small shared machine everything is slow.
const WAIT = Number(process.env.TALVI_E2E_WAIT_MS) || 60000;

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Starts a program and resolves once a line of its standard output matches.
function startProcess(file, args, env, ready, label) {
  return new Promise((resolve, reject) => {
    const child = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '', err = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(label + ' did not start in time\nstdout: ' + out + '\nstderr: ' + err));
    }, WAIT);
    child.stdout.on('data', (d) => {
      out += d;
      const m = ready.exec(out);
      if (m) { clearTimeout(timer); resolve({ child, match: m }); }
    });
    child.stderr.on('data', (d) => { err += d; if (process.env.TALVI_E2E_VERBOSE) process.stderr.write('[' + label + '] ' + d); });
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(label + ' exited early (' + (code ?? signal) + ')\nstdout: ' + out + '\nstderr: ' + err));
    });
    child.on('error', (e) => { clearTimeout(timer); reject(e); });
    child.stderrText = () => err;
  });
}

function stopProcess(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const kill = setTimeout(() => { try { process.kill(child.pid, 'SIGKILL'); } catch (e) { /* gone */ } }, 5000);
    child.once('exit', () => { clearTimeout(kill); resolve(); });
    try { process.kill(child.pid, 'SIGTERM'); } catch (e) { clearTimeout(kill); resolve(); }
  });
}

// ---------------------------------------------------------------------------
// The fake chat-completions service.
class FakeModel {
  static async start() {
    const { child, match } = await startProcess(FAKE, ['--port', '0'], process.env, /listening (\d+)/, 'fake-model');
    const f = new FakeModel();
    f.child = child;
    f.port = Number(match[1]);
    f.base = 'http://127.0.0.1:' + f.port;
    f.baseUrl = f.base + '/v1';
    return f;
  }

  async control(pathname, body) {
    const res = await fetch(this.base + pathname, body === undefined ? {} : {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error('fake model ' + pathname + ': ' + res.status + ' ' + text);
    return text ? JSON.parse(text) : null;
  }

  // Appends scripted answers, taken in order by chat requests.
  script(...answers) { return this.control('/__script', answers.flat()); }
  reset() { return this.control('/__reset', {}); }

  // Chat requests received so far, bodies parsed.
  async chats() {
    const all = await this.control('/__requests');
    return all.filter((r) => r.path.endsWith('/chat/completions')).map((r) => JSON.parse(r.body));
  }

  // Waits until `n` chat requests have arrived and returns them.
  async waitChats(n, timeout = WAIT) {
    const end = Date.now() + timeout;
    for (;;) {
      const c = await this.chats();
      if (c.length >= n) return c;
      if (Date.now() > end) throw new Error('expected ' + n + ' chat requests, got ' + c.length);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  stop() { return stopProcess(this.child); }
}

// SSE answer builders in the chat-completions chunk format.
const chunk = (delta, finish = null) => ({ data: { id: 'c', object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: finish }] } });
const sse = {
  text(text, opts = {}) {
    const pieces = opts.pieces || [text];
    const events = [];
    if (opts.reasoning) events.push(chunk({ reasoning_content: opts.reasoning }));
    for (const p of pieces) events.push(Object.assign(chunk({ content: p }), opts.delay_ms ? { delay_ms: opts.delay_ms } : {}));
    events.push(chunk({}, 'stop'), { done: true });
    return { sse: events };
  },
  // One or more tool calls: [{name, args}].
  tools(calls, text = '') {
    const events = [];
    if (text) events.push(chunk({ content: text }));
    calls.forEach((c, i) => events.push(chunk({ tool_calls: [{ index: i, id: c.id || 'call_' + i + '_' + Math.random().toString(16).slice(2, 10), type: 'function', function: { name: c.name, arguments: JSON.stringify(c.args) } }] })));
    events.push(chunk({}, 'tool_calls'), { done: true });
    return { sse: events };
  },
  // Streams `first`, then waits `ms` before the rest: a run that stays busy.
  slow(first, ms, rest = '') {
    return { sse: [chunk({ content: first }), Object.assign(chunk({ content: rest || ' ' }), { delay_ms: ms }), chunk({}, 'stop'), { done: true }] };
  },
  repeat(n, piece) {
    return { sse: [{ repeat: n, data: chunk({ content: piece }).data }, chunk({}, 'stop'), { done: true }] };
  },
};

// ---------------------------------------------------------------------------
// talvi with its own data home.
function modelProfile(fake, extra = {}) {
  return Object.assign({ id: 'fake', name: '测试模型', base_url: fake.baseUrl, api_key: 'sk-e2e-test-key-0001', model: 'fake-model', tool_mode: 'native', vision: false }, extra);
}

class Talvi {
  // config: the whole config.json (null: let talvi write its defaults).
  // env: more environment variables for talvi; binary: another talvi file
  // (a copy in an install folder of its own).
  static async start({ config = null, home = null, env: extra = {}, binary = TALVI } = {}) {
    const t = new Talvi();
    t.home = home || fs.mkdtempSync(path.join(os.tmpdir(), 'talvi-e2e-home-'));
    t.work = fs.mkdtempSync(path.join(os.tmpdir(), 'talvi-e2e-work-'));
    t.userHome = fs.mkdtempSync(path.join(os.tmpdir(), 'talvi-e2e-user-'));
    if (config) {
      config = JSON.parse(JSON.stringify(config).replaceAll('$WORK', t.work));
      fs.writeFileSync(path.join(t.home, 'config.json'), JSON.stringify(config, null, 2), { mode: 0o600 });
    }
    const port = await freePort();
    // No display unless the test names one (the computer tests' own).
    const env = Object.assign({}, process.env, { TALVI_HOME: t.home, TALVI_TOKEN: TOKEN, HOME: t.userHome });
    delete env.TALVI_EXIT_WITH_PARENT;
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    Object.assign(env, extra);
    const { child, match } = await startProcess(binary, ['web', '--headless', '--port', String(port)], env, /已启动：(http:\/\/[^\s]+)/, 'talvi');
    t.child = child;
    t.url = match[1];
    return t;
  }

  async api(pathname, body, method) {
    const res = await fetch(new URL(pathname, this.url), {
      method: method || (body === undefined ? 'GET' : 'POST'),
      headers: { 'Content-Type': 'application/json', 'X-Talvi-Token': TOKEN },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    let data = null;
    try { data = JSON.parse(text); } catch (e) { data = text; }
    if (!res.ok) throw Object.assign(new Error(pathname + ': ' + res.status + ' ' + text), { status: res.status, data });
    return data;
  }

  config() { return JSON.parse(fs.readFileSync(path.join(this.home, 'config.json'), 'utf8')); }

  writeSession(session) {
    fs.writeFileSync(path.join(this.home, 'sessions', session.id + '.json'), JSON.stringify(session));
  }

  async stop() {
    await stopProcess(this.child);
    for (const dir of [this.home, this.work, this.userHome]) fs.rmSync(dir, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------------------
// Headless Chromium: one browser per test file, one context per page.
const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'];

async function launchBrowser() {
  // Playwright gives every launch a fresh temporary profile (user data dir).
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS, timeout: WAIT * 2 });
}

async function openPage(browser, talvi, opts = {}) {
  const context = await browser.newContext({ viewport: opts.viewport || { width: 1280, height: 820 }, colorScheme: opts.colorScheme || 'light', locale: 'zh-CN', permissions: ['clipboard-read', 'clipboard-write'] });
  context.setDefaultTimeout(WAIT);
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e));
  page.on('console', (m) => { if (m.type() === 'error' && process.env.TALVI_E2E_VERBOSE) console.error('[page]', m.text()); });
  await page.goto(talvi.url);
  if (opts.ready !== false) await page.waitForFunction(() => typeof CFG !== 'undefined' && CFG !== null);
  return page;
}

async function screenshot(page, name) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOTS, name + '.png') });
}

// Runs one test body with a fresh fake model and talvi, stopping both after.
async function withStack(opts, body) {
  const fake = await FakeModel.start();
  let talvi = null;
  try {
    const config = typeof opts.config === 'function' ? opts.config(fake) : opts.config;
    talvi = await Talvi.start({ config, env: opts.env });
    await body({ fake, talvi });
  } finally {
    if (talvi) await talvi.stop();
    await fake.stop();
  }
}

// A configuration with one profile on the fake model.
function baseConfig(fake, { profile = {}, agent = {}, profiles = null, active = 'fake' } = {}) {
  return {
    active,
    profiles: profiles || [modelProfile(fake, profile)],
    proxy: { mode: 'none', url: 'http://127.0.0.1:7890', no_proxy: 'localhost,127.0.0.1,::1', nodes: [], node: '', apply_to_shell: false },
    agent: Object.assign({ workdir: '$WORK', confirm_mode: 'smart', tools_enabled: true, disabled_tools: [], max_steps: 30 }, agent),
    mcp: [],
  };
}

// Text typed into the composer and sent with Enter.
async function sendMessage(page, text) {
  await page.locator('#input').fill(text);
  await page.locator('#input').press('Enter');
}

// The last bot message once its stream ended.
async function waitIdle(page) {
  await page.waitForFunction(() => RUNS.size === 0);
}

function lastUserMessage(chatRequest) {
  const users = chatRequest.messages.filter((m) => m.role === 'user');
  return users[users.length - 1];
}

module.exports = {
  FakeModel, Talvi, sse, chunk, modelProfile, baseConfig, launchBrowser, openPage, screenshot, withStack,
  sendMessage, waitIdle, lastUserMessage, freePort, TOKEN, WAIT, SCREENSHOTS,
};
