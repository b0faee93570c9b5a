// Self-update from the page, end to end: talvi runs from an install folder of
// its own (the built talvi plus the marker talvi.install), a loopback HTTPS
// server with a certificate made here serves a manifest signed by an Ed25519
// key made here and the archive of talvi-next (0.3.26), both built by
// scripts/make-release.sh. Installing swaps the files, the old process ends
// and the new version comes back on the same port.
//
// The restarted copy is started by talvi in a session of its own, so it is
// not our child: every process whose executable lies in the install folder is
// found through /proc and ended when the test ends.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const H = require('./harness');

const ROOT = path.resolve(__dirname, '..', '..');
const TALVI = process.env.TALVI_BINARY || path.join(ROOT, 'build', 'talvi');
const TALVI_NEXT = process.env.TALVI_NEXT_BINARY || path.join(ROOT, 'build', 'tests', 'talvi-next');
const NOTES = '对话列表打开更快，修复了代理测速的超时';
const DIGEST_REFUSED = '下载的安装包校验不通过（文件不完整或被篡改），已丢弃';

// The update endpoint: the manifest, and the archive as it is or tampered
// with (one byte changed, same length). A held download sends its first
// mebibyte and waits for release().
class ReleaseServer {
  constructor(dir) {
    this.tls = { key: path.join(dir, 'tls.key'), cert: path.join(dir, 'tls.pem') };
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-keyout', this.tls.key, '-out', this.tls.cert, '-days', '2', '-subj', '/CN=127.0.0.1',
      '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
    this.manifest = '';
    this.archive = Buffer.alloc(0);
    this.tampered = false;
    this.gate = null;
    this.downloads = 0;
    this.server = https.createServer({ key: fs.readFileSync(this.tls.key), cert: fs.readFileSync(this.tls.cert) }, (req, res) => this.answer(req, res));
  }

  start() {
    return new Promise((resolve) => this.server.listen(0, '127.0.0.1', () => resolve()));
  }

  url(pathname) { return 'https://127.0.0.1:' + this.server.address().port + pathname; }

  async answer(req, res) {
    if (req.url === '/manifest.json') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(this.manifest);
      return;
    }
    if (req.url !== '/talvi.tar.gz') {
      res.writeHead(404);
      res.end();
      return;
    }
    this.downloads++;
    let body = this.archive;
    if (this.tampered) {
      body = Buffer.from(this.archive);
      body[body.length >> 1] ^= 0xff;
    }
    res.writeHead(200, { 'Content-Type': 'application/gzip', 'Content-Length': body.length });
    if (this.gate) {
      const gate = this.gate;
      res.write(body.subarray(0, 1 << 20));
      await gate.promise;
      res.end(body.subarray(1 << 20));
    } else {
      res.end(body);
    }
  }

  hold() {
    let release;
    const promise = new Promise((r) => { release = r; });
    this.gate = { promise, release };
  }

  release() {
    if (this.gate) this.gate.release();
    this.gate = null;
  }

  stop() {
    this.release();
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }
}

let browser, dir, server, publicKey;

before(async () => {
  browser = await H.launchBrowser();
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'talvi-e2e-release-'));
  server = new ReleaseServer(dir);
  await server.start();
  // The publisher key of this run; talvi gets its public half.
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['genpkey', '-algorithm', 'ed25519', '-out', key]);
  publicKey = execFileSync('openssl', ['pkey', '-in', key, '-pubout', '-outform', 'DER']).subarray(-32).toString('hex');
  // talvi-next as "talvi", packed with the marker and signed by the release script.
  fs.mkdirSync(path.join(dir, 'files'));
  fs.copyFileSync(TALVI_NEXT, path.join(dir, 'files', 'talvi'));
  execFileSync(path.join(ROOT, 'scripts', 'make-release.sh'), ['--key', key, '--version', '0.3.26', '--notes', NOTES,
    '--url', server.url('/talvi.tar.gz'), '--out', path.join(dir, 'release'), '--files', path.join(dir, 'files')], { stdio: 'ignore' });
  server.manifest = fs.readFileSync(path.join(dir, 'release', 'manifest.json'), 'utf8');
  server.archive = fs.readFileSync(path.join(dir, 'release', 'talvi.tar.gz'));
  fs.rmSync(path.join(dir, 'files'), { recursive: true, force: true });
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// An install folder: the built talvi (hard-linked where the file system
// allows) and the marker that lets it update itself.
function makeInstallFolder() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'talvi-e2e-install-'));
  try {
    fs.linkSync(TALVI, path.join(folder, 'talvi'));
  } catch (e) {
    fs.copyFileSync(TALVI, path.join(folder, 'talvi'));
    fs.chmodSync(path.join(folder, 'talvi'), 0o755);
  }
  fs.writeFileSync(path.join(folder, 'talvi.install'), '');
  return folder;
}

// The processes running a program file of `folder` (replaced files included).
function processesOf(folder) {
  const pids = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let exe;
    try { exe = fs.readlinkSync('/proc/' + name + '/exe'); } catch (e) { continue; }
    if (exe.startsWith(folder + '/')) pids.push(Number(name));
  }
  return pids;
}

async function endProcessesOf(folder) {
  for (const signal of ['SIGTERM', 'SIGKILL']) {
    const pids = processesOf(folder);
    if (pids.length === 0) return;
    for (const pid of pids) { try { process.kill(pid, signal); } catch (e) { /* gone */ } }
    const end = Date.now() + 5000;
    while (processesOf(folder).length > 0 && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
  }
  assert.deepEqual(processesOf(folder), [], 'a talvi from the install folder outlived the test');
}

function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.exitCode);
  return new Promise((resolve) => child.once('exit', (code) => resolve(code)));
}

// talvi from a fresh install folder, pointed at the release server.
async function withInstalledTalvi(body) {
  const folder = makeInstallFolder();
  const fake = await H.FakeModel.start();
  let talvi = null;
  try {
    talvi = await H.Talvi.start({
      binary: path.join(folder, 'talvi'),
      config: H.baseConfig(fake),
      env: { TALVI_UPDATE_URL: server.url('/manifest.json'), TALVI_UPDATE_KEY: publicKey, TALVI_CA_FILE: server.tls.cert },
    });
    await body({ talvi, folder });
  } finally {
    server.release();
    server.tampered = false;
    try {
      await endProcessesOf(folder);
    } finally {
      if (talvi) await talvi.stop();
      await fake.stop();
      fs.rmSync(folder, { recursive: true, force: true });
    }
  }
}

// After the restart: the new version answers on the same address from the
// swapped files, and the old process is gone.
async function expectUpdated(talvi, folder, oldPid) {
  const status = await talvi.api('/api/update/status');
  assert.equal(status.current, '0.3.26');
  assert.equal(status.just_updated, '0.3.26');
  assert.equal(status.pending, null);
  const pids = processesOf(folder);
  assert.equal(pids.length, 1, 'one talvi runs from the install folder: ' + pids.join(','));
  assert.notEqual(pids[0], oldPid);
  assert.equal(fs.readlinkSync('/proc/' + pids[0] + '/exe'), path.join(folder, 'talvi'));
  assert.equal(execFileSync(path.join(folder, 'talvi'), ['--version'], { encoding: 'utf8' }).trim(), 'talvi 0.3.26');
  assert.deepEqual(fs.readdirSync(folder).sort(), ['talvi', 'talvi.install', 'talvi.install.previous', 'talvi.previous']);
}

test('settings: the check shows the signed release and its notes; a tampered download is refused with its text; "立即更新" downloads with progress and restarts into 0.3.26', async () => {
  await withInstalledTalvi(async ({ talvi, folder }) => {
    const page = await H.openPage(browser, talvi);
    await page.locator('#settingsBtn').click();
    const dialog = page.locator('.dialog.wide');
    await dialog.locator('.settabs button', { hasText: '智能体' }).click();
    const box = dialog.locator('.box', { hasText: '版本与更新' });
    await box.locator('text=当前版本 0.3.25').waitFor();
    await box.getByRole('button', { name: '检查更新' }).click();
    await box.locator('.result', { hasText: '发现新版本 0.3.26：' + NOTES }).waitFor();
    await H.screenshot(page, 'update-found-light');

    // The archive's bytes differ from the signed digest: nothing is installed.
    server.tampered = true;
    const confirm = page.locator('.overlay[data-kind="confirm"]');
    await box.getByRole('button', { name: '立即更新' }).click();
    await confirm.locator('text=下载并安装新版本后岚舟会自动重启。现在更新？').waitFor();
    await confirm.getByRole('button', { name: '确定' }).click();
    await box.locator('.result', { hasText: '更新失败：' + DIGEST_REFUSED }).waitFor();
    assert.equal(await box.locator('.result').textContent(), '更新失败：' + DIGEST_REFUSED);
    assert.deepEqual(fs.readdirSync(folder).sort(), ['talvi', 'talvi.install']);
    assert.deepEqual(fs.readdirSync(path.join(talvi.home, 'update')), []);
    assert.equal((await talvi.api('/api/update/status')).pending, null);

    // The real archive, held after its first mebibyte: the page says it is
    // downloading and the status reports the bytes so far of the whole.
    server.tampered = false;
    server.hold();
    const oldPid = talvi.child.pid;
    const oldExit = exited(talvi.child);
    await box.getByRole('button', { name: '立即更新' }).click();
    await confirm.getByRole('button', { name: '确定' }).click();
    await box.locator('.result', { hasText: '正在下载新版本…' }).waitFor();
    for (;;) {
      const { progress } = await talvi.api('/api/update/status');
      if (progress && progress.received > 0) {
        assert.equal(progress.total, server.archive.length);
        assert.ok(progress.received < progress.total);
        break;
      }
      await new Promise((r) => setTimeout(r, 100));
    }
    const reloaded = page.waitForEvent('load', { timeout: H.WAIT });
    server.release();
    await page.locator('.fullpage h2', { hasText: '正在更新到 0.3.26' }).waitFor();
    await page.locator('.fullpage', { hasText: '岚舟正在重启…' }).waitFor();
    assert.equal(await oldExit, 0);
    await reloaded;
    await page.locator('.toast', { hasText: '岚舟已更新到 0.3.26' }).waitFor();
    await page.locator('#settingsBtn').click();
    await dialog.locator('.settabs button', { hasText: '智能体' }).click();
    await box.locator('text=当前版本 0.3.26').waitFor();
    await expectUpdated(talvi, folder, oldPid);
    assert.equal(server.downloads, 2);
    assert.deepEqual(page.errors, []);
  });
});

test('a staged update shows the bar; "立即重启更新" asks, restarts and the page comes back with 0.3.26', async () => {
  await withInstalledTalvi(async ({ talvi, folder }) => {
    // Installed without a restart, as the automatic update does.
    const installed = await talvi.api('/api/update/install', { restart: false });
    assert.equal(installed.ok, true);
    assert.equal(installed.version, '0.3.26');
    assert.equal(installed.restarting, false);

    const page = await H.openPage(browser, talvi);
    await page.locator('#updateBar', { hasText: '🌿 新版本 0.3.26 已下载，空闲 3 分钟后自动重启完成更新' }).waitFor();
    await H.screenshot(page, 'update-bar-light');
    const oldPid = talvi.child.pid;
    const oldExit = exited(talvi.child);
    await page.getByRole('button', { name: '立即重启更新' }).click();
    const confirm = page.locator('.overlay[data-kind="confirm"]');
    await confirm.locator('text=岚舟会重启以完成更新，确定现在更新？').waitFor();
    const reloaded = page.waitForEvent('load', { timeout: H.WAIT });
    await page.keyboard.press('Enter');
    await page.locator('.fullpage h2', { hasText: '正在更新到 0.3.26' }).waitFor();
    assert.equal(await oldExit, 0);
    await reloaded;
    await page.locator('.toast', { hasText: '岚舟已更新到 0.3.26' }).waitFor();
    assert.equal(await page.locator('#updateBar').isHidden(), true);
    await expectUpdated(talvi, folder, oldPid);
    assert.deepEqual(page.errors, []);
  });
});
