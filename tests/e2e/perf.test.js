// Rendering speed, measured and printed (not asserted on time): opening a
// stored conversation of 500 messages, and the page's responsiveness while
// 5,000 deltas stream in.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const H = require('./harness');

let browser;
before(async () => { browser = await H.launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

function bigConversation() {
  const messages = [];
  for (let i = 0; i < 250; i++) {
    messages.push({ role: 'user', content: '第 ' + i + ' 个问题：请解释一下这个函数在做什么？' });
    if (i % 10 === 5) {
      messages.push({ role: 'assistant', content: '我先看看文件。', tool_calls: [{ id: 'c' + i, type: 'function', function: { name: 'read_file', arguments: '{"path":"src/main.cpp"}' } }] });
      messages.push({ role: 'tool', tool_call_id: 'c' + i, content: 'int main() {\n  return 0;\n}\n', status: 'ok' });
      i++;
      messages.push({ role: 'user', content: '继续' });
    }
    messages.push({ role: 'assistant', content: '## 回答 ' + i + '\n\n这个函数**读取**配置文件，然后：\n\n- 检查 `config.json` 是否存在\n- 解析其中的 *profiles*\n\n```cpp\nauto config = load_config();\nif (!config) return 1;\n```\n\n| 步骤 | 耗时 |\n|---|---|\n| 读取 | 2 ms |\n| 解析 | 5 ms |\n\n更多见 https://example.com/docs/' + i + '。' });
  }
  return messages.slice(0, 500);
}

test('perf: a stored conversation of 500 messages opens and renders', async () => {
  await H.withStack({ config: (fake) => H.baseConfig(fake) }, async ({ talvi }) => {
    const messages = bigConversation();
    assert.equal(messages.length, 500);
    talvi.writeSession({ id: 'feedfacefeedface', title: '五百条消息', created: 1, updated: 2, workdir: null, computer_confirm: true, messages });
    const page = await H.openPage(browser, talvi);
    await page.locator('.srow', { hasText: '五百条消息' }).waitFor();
    const runs = [];
    for (let i = 0; i < 3; i++) {
      await page.evaluate(() => newChat());
      runs.push(await page.evaluate(async () => {
        const t0 = performance.now();
        const fetched = await api('/api/sessions/feedfacefeedface');
        const t1 = performance.now();
        await openSession('feedfacefeedface');
        // Until the next frame has been laid out and painted.
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        const t2 = performance.now();
        return { fetch_ms: t1 - t0, open_ms: t2 - t1, nodes: document.querySelectorAll('#chat .msg').length, bytes: JSON.stringify(fetched).length };
      }));
    }
    const best = runs.reduce((a, b) => (a.open_ms <= b.open_ms ? a : b));
    console.log('PERF 500-message conversation: open+render ' + runs.map((r) => r.open_ms.toFixed(1)).join(' / ') +
      ' ms (best ' + best.open_ms.toFixed(1) + ' ms, target < 500 ms), fetch of ' + best.bytes + ' bytes ' + best.fetch_ms.toFixed(1) + ' ms, ' + best.nodes + ' message blocks');
    assert.ok(best.nodes > 400);
    await H.screenshot(page, 'long-conversation-light');
  });
});

test('perf: the page stays responsive while 5,000 deltas stream', async () => {
  await H.withStack({ config: (fake) => H.baseConfig(fake) }, async ({ fake, talvi }) => {
    const page = await H.openPage(browser, talvi);
    const piece = '字';
    const events = [];
    for (let i = 0; i < 5000; i++) events.push(H.chunk({ content: i % 80 === 79 ? piece + '\n\n' : (i % 20 === 19 ? piece + '，**粗**' : piece) }));
    events.push(H.chunk({}, 'stop'), { done: true });
    await fake.script({ sse: events });
    // Event-loop lag: a 10 ms timer whose late firings are recorded.
    await page.evaluate(() => {
      window.__lag = { max: 0, sum: 0, n: 0, frames: 0, long: 0 };
      let last = performance.now();
      window.__lagTimer = setInterval(() => {
        const now = performance.now();
        const lag = Math.max(0, now - last - 10);
        last = now;
        window.__lag.max = Math.max(window.__lag.max, lag);
        window.__lag.sum += lag;
        window.__lag.n++;
      }, 10);
      const frame = () => { window.__lag.frames++; if (window.__lagOn) requestAnimationFrame(frame); };
      window.__lagOn = true;
      requestAnimationFrame(frame);
      try {
        new PerformanceObserver((list) => { window.__lag.long += list.getEntries().length; }).observe({ entryTypes: ['longtask'] });
      } catch (e) { /* not supported */ }
    });
    const t0 = Date.now();
    await H.sendMessage(page, '长回答');
    // Input stays usable during the stream: typing lands in the box.
    await page.locator('.msg.bot .md').waitFor();
    const typeStart = Date.now();
    await page.locator('#input').pressSequentially('还在响应', { delay: 5 });
    const typeMs = Date.now() - typeStart;
    await H.waitIdle(page);
    const total = Date.now() - t0;
    const lag = await page.evaluate(() => { clearInterval(window.__lagTimer); window.__lagOn = false; return window.__lag; });
    const text = await page.locator('.msg.bot .md').last().textContent();
    const count = (text.match(/字/g) || []).length;
    console.log('PERF 5,000 deltas: stream rendered in ' + total + ' ms, ' + lag.frames + ' frames, event-loop lag max ' +
      lag.max.toFixed(1) + ' ms / mean ' + (lag.sum / Math.max(1, lag.n)).toFixed(2) + ' ms, long tasks ' + lag.long +
      ', typing 4 characters took ' + typeMs + ' ms');
    assert.equal(count, 5000);
    assert.equal(await page.locator('#input').inputValue(), '还在响应');
  });
});
