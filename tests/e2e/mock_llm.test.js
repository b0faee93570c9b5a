// The model probe against a chat-completions stand-in written by others,
// @dwmkerr/mock-llm (pinned in package-lock.json), configured through its
// rules for each answer: one table of endpoint → findings, with the evidence.
//
// What mock-llm 0.1.29 cannot express: the probe always streams, and for a
// streamed request mock-llm sends only the rule's message "content" (so a
// native tool call cannot be answered), and turns an error status into
// "200 OK" with the error as one data line (so a 400 refusing tools reaches
// the client as an error in the stream, which the probe cannot judge).
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const H = require('./harness');

const MOCK_LLM = path.join(__dirname, 'node_modules', '@dwmkerr', 'mock-llm', 'dist', 'main.js');

async function startMockLlm() {
  const port = await H.freePort();
  const child = spawn(process.execPath, [MOCK_LLM], { env: Object.assign({}, process.env, { HOST: '127.0.0.1', PORT: String(port) }), stdio: ['ignore', 'pipe', 'pipe'] });
  const base = 'http://127.0.0.1:' + port;
  for (let i = 0; ; i++) {
    try { if ((await fetch(base + '/health')).ok) break; } catch { /* not yet listening */ }
    if (i > 200) throw new Error('mock-llm did not start');
    await new Promise((r) => setTimeout(r, 100));
  }
  return { child, base };
}

// A completion whose message says `text`, as mock-llm's rule content.
const says = (text) => JSON.stringify({ id: 'chatcmpl-1', object: 'chat.completion', model: 'fake-model', choices: [{ index: 0, message: { role: 'assistant', content: text }, finish_reason: 'stop' }] });
const chat = (match, content, status = 200) => ({ path: '/v1/chat/completions', method: 'POST', match, response: { status, content } });

// Later rules win in mock-llm, so the catch-all comes first.
function rules({ tools, vision, models, show }) {
  const list = [chat('@', says('OK'))];
  list.push(tools);
  list.push(chat("contains(body.messages[0].content, '<tool_call>')", says('<tool_call>{"name": "get_time"}</tool_call>')));
  list.push(chat("type(body.messages[0].content) == 'array'", vision));
  if (models) list.push({ path: '/v1/models', method: 'GET', response: { status: 200, content: JSON.stringify(models) } });
  if (show) list.push({ path: '/api/show', method: 'POST', response: { status: 200, content: JSON.stringify(show) } });
  return { streaming: { chunkSize: 200, chunkIntervalMs: 1 }, rules: list };
}

test('mock-llm endpoints → probe findings', async () => {
  const mock = await startMockLlm();
  const talvi = await H.Talvi.start({ config: H.baseConfig({ baseUrl: mock.base + '/v1' }) });
  try {
    const cases = [
      {
        name: 'text protocol only, sees the number, /models with context_length',
        config: rules({
          tools: chat('body.tools', says('I cannot tell the time.')),
          vision: says('The number is 47.'),
          models: { object: 'list', data: [{ id: 'fake-model', object: 'model', context_length: 32768 }] },
        }),
        probe: {
          tools: { result: 'prompt', evidence: 'HTTP 200：<tool_call>{"name": "get_time"}</tool_call>' },
          vision: { result: 'yes', evidence: 'HTTP 200：The number is 47.' },
          context: { tokens: 32768, k: 32, source: '/models', evidence: 'GET ' + mock.base + '/v1/models：32768' },
        },
      },
      {
        name: 'tools refused with 400 (streamed by mock-llm as an error line), blind, Ollama /api/show',
        config: rules({
          tools: chat('body.tools', JSON.stringify({ error: { message: 'tools are not supported' } }), 400),
          vision: says('I cannot see images.'),
          show: { model_info: { 'llama.context_length': 131072 }, parameters: 'num_ctx 8192' },
        }),
        probe: {
          tools: { result: 'unknown', evidence: 'HTTP 200：data: {"error":{"message":"tools are not supported"}}', message: '无法判断：模型返回错误：{"message":"tools are not supported"}' },
          vision: { result: 'no', evidence: 'HTTP 200：I cannot see images.' },
          context: { tokens: 8192, k: 8, source: 'Ollama /api/show', evidence: 'POST ' + mock.base + '/api/show：8192' },
        },
      },
    ];
    const profile = talvi.config().profiles[0];
    for (const c of cases) {
      const set = await fetch(mock.base + '/config', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(c.config) });
      assert.equal(set.status, 200, c.name);
      const answer = await talvi.api('/api/test_model', { profile, proxy: { mode: 'none' } });
      delete answer.probe.ms;
      assert.deepEqual(answer.probe, c.probe, c.name);
    }
  } finally {
    await talvi.stop();
    mock.child.kill('SIGTERM');
  }
});
