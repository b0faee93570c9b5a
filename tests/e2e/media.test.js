// Images for a vision model, and the preview pane.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const H = require('./harness');

let browser;
before(async () => { browser = await H.launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

const TINY_PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';

// Pastes a PNG drawn in the page (width × height) into the composer.
function pastePng(page, width, height, colour) {
  return page.evaluate(async ([w, hh, c]) => {
    const canvas = document.createElement('canvas');
    canvas.width = w;
    canvas.height = hh;
    const ctx = canvas.getContext('2d');
    ctx.fillStyle = c;
    ctx.fillRect(0, 0, w, hh);
    const blob = await new Promise((r) => canvas.toBlob(r, 'image/png'));
    const dt = new DataTransfer();
    dt.items.add(new File([blob], 'shot.png', { type: 'image/png' }));
    document.getElementById('input').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  }, [width, height, colour]);
}

test('images pasted for a vision model are sent, scaled when too large, and shown again after reload', async () => {
  await H.withStack({ config: (fake) => H.baseConfig(fake, { profile: { vision: true } }) }, async ({ fake, talvi }) => {
    const page = await H.openPage(browser, talvi);
    await pastePng(page, 64, 48, '#c96442');
    await pastePng(page, 3000, 1200, '#4f8a4b');
    await page.waitForFunction(() => PICS.length === 2);
    const pics = await page.evaluate(() => PICS.map((p) => p.mime));
    assert.deepEqual(pics, ['image/png', 'image/jpeg']);
    // The large one was redrawn with a long edge of 2000 px.
    const size = await page.evaluate(() => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
      img.src = 'data:image/jpeg;base64,' + PICS[1].data;
    }));
    assert.deepEqual(size, [2000, 800]);
    await page.locator('#pics .pic').nth(1).waitFor();

    await fake.script(H.sse.text('看到了两张图。'));
    await H.sendMessage(page, '看看这两张图');
    await H.waitIdle(page);
    const [req] = await fake.waitChats(1);
    const parts = H.lastUserMessage(req).content;
    assert.equal(parts[0].type, 'text');
    assert.equal(parts[0].text, '看看这两张图');
    assert.match(parts[1].image_url.url, /^data:image\/png;base64,/);
    assert.match(parts[2].image_url.url, /^data:image\/jpeg;base64,/);
    assert.equal(await page.locator('.msg.user .imgs img').count(), 2);

    // After a reload the stored images come through /api/attachment.
    await page.reload();
    await page.waitForFunction(() => CFG !== null);
    await page.locator('.srow', { hasText: '看看这两张图' }).click();
    await page.waitForFunction(() => {
      const imgs = [...document.querySelectorAll('.msg.user .imgs img')];
      return imgs.length === 2 && imgs.every((i) => i.src.startsWith('blob:') && i.complete && i.naturalWidth > 0);
    });
    assert.deepEqual(page.errors, []);
  });
});

test('a model without vision refuses images; at most four images wait', async () => {
  await H.withStack({ config: (fake) => H.baseConfig(fake) }, async ({ talvi }) => {
    const page = await H.openPage(browser, talvi);
    await pastePng(page, 10, 10, '#000');
    await page.locator('.toast', { hasText: '当前模型「测试模型」没有开启「能看图」：请在 设置 → 模型 里开启，或换一个能看图的模型' }).waitFor();
    assert.equal(await page.evaluate(() => PICS.length), 0);
    await page.evaluate(() => { CFG.profiles[0].vision = true; });
    // The attach button's file field: an unreadable file, then a good one.
    await page.locator('#fileInput').setInputFiles({ name: 'bad.png', mimeType: 'image/png', buffer: Buffer.from('not an image') });
    await page.locator('.toast', { hasText: '这张图片读不出来' }).waitFor();
    await page.locator('#fileInput').setInputFiles({ name: 'dot.png', mimeType: 'image/png', buffer: Buffer.from(TINY_PNG, 'base64') });
    await page.waitForFunction(() => PICS.length === 1);
    // Dropped on the chat column.
    await page.evaluate((b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const dt = new DataTransfer();
      dt.items.add(new File([bytes], 'drop.png', { type: 'image/png' }));
      document.getElementById('chatScroll').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    }, TINY_PNG);
    await page.waitForFunction(() => PICS.length === 2);
    for (let i = 0; i < 3; i++) await pastePng(page, 10, 10, '#000');
    await page.locator('.toast', { hasText: '一次最多附加 4 张图片' }).waitFor();
    assert.equal(await page.evaluate(() => PICS.length), 4);
    await page.locator('#pics .pic button').first().click();
    assert.equal(await page.evaluate(() => PICS.length), 3);
  });
});

test('a Markdown file written during the run opens in the preview pane; file names in code open it too', async () => {
  const config = (fake) => H.baseConfig(fake, { agent: { confirm_mode: 'never' } });
  await H.withStack({ config }, async ({ fake, talvi }) => {
    const page = await H.openPage(browser, talvi);
    await fake.script(
      H.sse.tools([{ name: 'write_file', args: { path: 'notes.md', content: '# 计划\n\n- 买菜\n- 做饭\n\n| a | b |\n|---|---|\n| 1 | 2 |\n' } }]),
      H.sse.text('写好了 `notes.md`，另见 `data.json`。'));
    await H.sendMessage(page, '写一份计划');
    const pane = page.locator('#preview');
    await pane.locator('#pvBody h2', { hasText: '计划' }).waitFor();
    assert.deepEqual(await pane.locator('#pvBody li').allTextContents(), ['买菜', '做饭']);
    assert.equal(await pane.locator('#pvName').textContent(), 'notes.md');
    for (const b of ['用默认应用打开', '重新读取文件', '关闭预览']) await pane.getByRole('button', { name: b }).waitFor();
    await H.waitIdle(page);
    await H.screenshot(page, 'preview-light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await H.screenshot(page, 'preview-dark');
    await page.emulateMedia({ colorScheme: 'light' });

    await pane.getByRole('button', { name: '关闭预览' }).click();
    await pane.waitFor({ state: 'hidden' });
    // A file reference in the reply opens the pane; a missing file shows the error.
    await page.locator('.msg.bot code.fileref', { hasText: 'notes.md' }).click();
    await pane.locator('#pvBody h2', { hasText: '计划' }).waitFor();
    await page.locator('.msg.bot code.fileref', { hasText: 'data.json' }).click();
    await pane.locator('#pvBody .warn', { hasText: /^⚠️ 无法预览：/ }).waitFor();
    // The tool card's "预览" button opens it as well.
    await page.locator('.msg.bot .tool .tool-preview').click();
    await pane.locator('#pvBody h2', { hasText: '计划' }).waitFor();
    assert.deepEqual(page.errors, []);
  });
});

test('the preview pane shows images (an SVG never runs its script), PDFs in a frame, office files with a note; its width can be dragged', async () => {
  await H.withStack({ config: (fake) => H.baseConfig(fake) }, async ({ fake, talvi }) => {
    const fs = require('node:fs');
    const path = require('node:path');
    fs.writeFileSync(path.join(talvi.work, 'dot.png'), Buffer.from(TINY_PNG, 'base64'));
    fs.writeFileSync(path.join(talvi.work, 'evil.svg'),
      '<svg xmlns="http://www.w3.org/2000/svg" width="20" height="20"><script>parent.__svgRan = true; top.__svgRan = true;</script><rect width="20" height="20" fill="red"/></svg>');
    fs.writeFileSync(path.join(talvi.work, 'report.pdf'), '%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n');
    fs.writeFileSync(path.join(talvi.work, 'slides.pptx'), 'PK\x03\x04 not really a deck');
    const page = await H.openPage(browser, talvi);
    await fake.script(H.sse.text('看看 `dot.png`、`evil.svg`、`report.pdf` 和 `slides.pptx`。'));
    await H.sendMessage(page, '有哪些文件');
    await H.waitIdle(page);
    const pane = page.locator('#preview');
    const ref = (name) => page.locator('.msg.bot code.fileref', { hasText: name });

    await ref('dot.png').click();
    await page.waitForFunction(() => {
      const img = document.querySelector('#pvBody img');
      return img && img.src.startsWith('blob:') && img.complete && img.naturalWidth === 1;
    });
    const pngUrl = await pane.locator('#pvBody img').getAttribute('src');

    await ref('evil.svg').click();
    await page.waitForFunction(() => {
      const img = document.querySelector('#pvBody img');
      return img && img.complete && img.naturalWidth === 20;
    });
    // The PNG's bytes were released when the pane moved on.
    assert.equal(await page.evaluate((u) => fetch(u).then(() => 'kept', () => 'released'), pngUrl), 'released');
    assert.equal(await page.evaluate(() => window.__svgRan === undefined), true);
    assert.equal(await pane.locator('#pvBody iframe, #pvBody object, #pvBody embed').count(), 0);

    await ref('report.pdf').click();
    await pane.locator('#pvBody iframe').waitFor({ state: 'attached' });
    assert.equal(await pane.locator('#pvBody iframe').evaluate((f) => fetch(f.src).then((r) => r.text()).then((t) => t.slice(0, 8))), '%PDF-1.4');

    await ref('slides.pptx').click();
    await pane.locator('#pvBody p', { hasText: '这种文件无法在这里预览' }).waitFor();
    await pane.locator('#pvBody').getByRole('button', { name: '用默认应用打开' }).waitFor();

    // Dragging the divider to the left widens the pane; it never grows past three quarters of the window.
    const before = (await pane.boundingBox()).width;
    const rz = await page.locator('#resizer').boundingBox();
    await page.mouse.move(rz.x + rz.width / 2, rz.y + rz.height / 2);
    await page.mouse.down();
    await page.mouse.move(rz.x - 120, rz.y + rz.height / 2, { steps: 4 });
    await page.mouse.up();
    const wider = (await pane.boundingBox()).width;
    assert.ok(wider > before + 100, `pane ${before} → ${wider}`);
    await page.mouse.move(rz.x - 120, rz.y + rz.height / 2);
    await page.mouse.down();
    await page.mouse.move(5, rz.y + rz.height / 2, { steps: 4 });
    await page.mouse.up();
    assert.ok((await pane.boundingBox()).width <= 1280 * 0.75 + 1);
    assert.deepEqual(page.errors, []);
  });
});
