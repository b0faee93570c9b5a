// ---------------------------------------------------------------------------
// Settings dialog. Works on a draft copy of CFG; "保存" sends the whole draft.
// The page is served by the computer it runs on: the programs that ship
// inside macOS applications are only looked for there.
const MAC_HOST = /Mac/i.test(navigator.platform || navigator.userAgent);
const PRESETS = [
  { name: 'DeepSeek', base_url: 'https://api.deepseek.com/v1', model: 'deepseek-chat' },
  { name: '通义千问', base_url: 'https://dashscope.aliyuncs.com/compatible-mode/v1', model: 'qwen-plus' },
  { name: 'Kimi 月之暗面', base_url: 'https://api.moonshot.cn/v1', model: 'moonshot-v1-8k' },
  { name: '智谱 GLM', base_url: 'https://open.bigmodel.cn/api/paas/v4', model: 'glm-4-flash' },
  { name: '硅基流动', base_url: 'https://api.siliconflow.cn/v1', model: 'deepseek-ai/DeepSeek-V3' },
  { name: '火山方舟（豆包）', base_url: 'https://ark.cn-beijing.volces.com/api/v3', model: '' },
  { name: 'OpenAI', base_url: 'https://api.openai.com/v1', model: 'gpt-4o-mini' },
  { name: 'Claude（OpenAI 兼容）', base_url: 'https://api.anthropic.com/v1', model: 'claude-sonnet-4-5' },
  { name: 'Gemini（OpenAI 兼容）', base_url: 'https://generativelanguage.googleapis.com/v1beta/openai', model: 'gemini-2.5-flash' },
  { name: 'OpenRouter', base_url: 'https://openrouter.ai/api/v1', model: 'openai/gpt-4o-mini' },
  { name: 'Ollama 本地', base_url: 'http://localhost:11434/v1', api_key: 'ollama', model: 'qwen2.5:7b' },
  { name: 'LM Studio 本地', base_url: 'http://localhost:1234/v1', api_key: 'lm-studio', model: '' },
  { name: '自定义（OpenAI 兼容）', base_url: '', model: '' },
  { label: '命令行智能体：Claude Code', cli: 'claude', name: 'Claude Code' },
  { label: '命令行智能体：Codex', cli: 'codex', name: 'Codex', command: MAC_HOST ? '/Applications/ChatGPT.app/Contents/Resources/codex-cli/bin/codex' : '' },
  { label: '命令行智能体：Antigravity（agy）', cli: 'agy', name: 'Antigravity', command: MAC_HOST ? '/Applications/Gemini.app/Contents/Helpers/agy' : '' },
  { label: '命令行智能体：Gemini（仅付费 API Key）', cli: 'gemini', name: 'Gemini' },
];
const CLI_PROGRAMS = [['claude', 'Claude Code'], ['codex', 'Codex'], ['agy', 'Antigravity（agy）'], ['gemini', 'Gemini（仅付费 API Key）']];
const NODE_KINDS = [{ id: 'ss', name: 'Shadowsocks' }, { id: 'trojan', name: 'Trojan' }, { id: 'socks5', name: 'SOCKS5' }, { id: 'naive', name: 'NaiveProxy / HTTPS' }];
const NODE_BADGE = { ss: 'SS', trojan: 'Trojan', socks5: 'SOCKS5', naive: 'Naive' };
const BUILTIN_TOOLS = ['run_shell', 'read_file', 'write_file', 'edit_file', 'list_dir', 'search_files', 'web_search', 'web_fetch', 'memory', 'use_skill', 'save_skill'];
const CHECK_URL = 'https://www.gstatic.com/generate_204';
const PLAYWRIGHT_MCP = '@playwright/mcp@0.0.86';

let PROXY_META = null;     // fetched once per page
let ST = null;             // dialog state while it is open

const newId = (prefix) => prefix + Date.now().toString(36);
const clone = (v) => JSON.parse(JSON.stringify(v));

// profileId: the profile the model tab shows first (default: the active one).
function openSettings(profileId) {
  if (!CFG) return;
  if (findDialog('settings')) return;
  const draft = clone(CFG);
  draft.profiles = draft.profiles || [];
  draft.proxy = draft.proxy || { mode: 'none', url: '', no_proxy: '', nodes: [], node: '', apply_to_shell: false };
  draft.proxy.nodes = draft.proxy.nodes || [];
  draft.agent = draft.agent || {};
  draft.agent.disabled_tools = draft.agent.disabled_tools || [];
  draft.agent.always_allow = draft.agent.always_allow || [];
  draft.mcp = draft.mcp || [];
  const act = draft.profiles.find((p) => p.id === profileId) || draft.profiles.find((p) => p.id === draft.active) || draft.profiles[0];
  ST = {
    draft, tab: '模型', profile: act ? act.id : null, saved: JSON.stringify(draft),
    node: (draft.proxy.nodes.find((n) => n.id === draft.proxy.node) || draft.proxy.nodes[0] || {}).id || null,
    mcp: (draft.mcp[0] || {}).id || null,
    modelTests: {}, modelLists: {}, mcpTests: {}, latency: {}, mcpStatus: {}, browsers: [],
    computer: null, memory: null, update: null, updateMsg: null, proxyTest: null, importMsg: null,
    errors: {},  // field key -> the message shown under that field until it is edited
    raw: {},     // field key -> text of a number field that is not a valid value yet
  };
  const pane = h('div', { class: 'setpane' });
  const tabs = h('div', { class: 'settabs' });
  const home = h('span', { class: 'home', text: '数据目录：' });
  const saveBtn = h('button', { class: 'btn primary', type: 'button', text: '保存', onclick: saveSettings });
  const box = h('div', { class: 'dialog wide', role: 'dialog', 'aria-label': '设置' },
    h('div', { class: 'sethead' }, h('h3', { text: '设置' }),
      h('button', { class: 'icon-btn', type: 'button', title: '关闭设置', 'aria-label': '关闭设置', text: '✕', onclick: closeSettings })),
    h('div', { class: 'setbody' }, tabs, pane),
    h('div', { class: 'setfoot' }, home,
      h('button', { class: 'btn', type: 'button', text: '恢复默认设置…', onclick: resetBox }),
      h('button', { class: 'btn danger', type: 'button', text: '退出程序', onclick: quitApp }),
      h('button', { class: 'btn', type: 'button', text: '取消', onclick: closeSettings }),
      saveBtn));
  ST.pane = pane; ST.tabs = tabs; ST.home = home;
  ST.dialog = openDialog('settings', box, { onEscape: closeSettings, onClose: () => { ST = null; } });
  if (profileId) setTimeout(() => { const f = ST && ST.pane.querySelector('[data-k="api_key"]'); if (f) f.focus(); }, 0);
  renderTabs();
  renderPane();
  // What the dialog shows beside the configuration.
  const st = ST;
  // Each answer re-renders only the tabs that show it, so typing elsewhere is not disturbed.
  const show = (...tabs) => { if (ST === st && tabs.includes(st.tab)) renderPane(); };
  if (!PROXY_META) api('/api/proxy_meta').then((m) => { PROXY_META = m; show('代理'); }).catch(() => {});
  api('/api/mcp/status').then((m) => { st.mcpStatus = m || {}; show('MCP'); }).catch(() => {});
  api('/api/computer/status').then((m) => { st.computer = m; show('智能体'); }).catch(() => {});
  api('/api/memory').then((m) => {
    st.memory = m;
    st.memorySaved = m.text || '';
    home.textContent = '数据目录：' + (m.home || '');
    show('智能体', '记忆与技能');
  }).catch((e) => { st.memory = { error: e.message }; show('记忆与技能'); });
  api('/api/update/status').then((m) => { st.update = m; show('智能体'); }).catch(() => {});
  api('/api/mcp/session_browsers').then((m) => { st.browsers = (m && m.browsers) || []; show('MCP'); }).catch(() => {});
}

// Whether the dialog holds anything that 保存 would keep: a changed draft,
// a number field with text not yet valid, the step count or the memory text.
function settingsChanged() {
  if (!ST) return false;
  if (JSON.stringify(ST.draft) !== ST.saved) return true;
  if (Object.keys(ST.raw).length) return true;
  if (ST.stepsText !== undefined && String(ST.stepsText) !== String(ST.draft.agent.max_steps ?? '')) return true;
  return memoryChanged();
}

function memoryChanged() {
  const m = ST && ST.memory;
  return !!(m && !m.error && ST.memorySaved !== undefined && (m.text || '') !== ST.memorySaved);
}

// ✕, 取消 and Escape: unsaved changes are dropped only when the user says so.
async function closeSettings() {
  const d = findDialog('settings');
  if (!d) return;
  if (settingsChanged() && !await confirmBox('放弃未保存的修改？', '放弃修改', true)) return;
  closeDialog(d);
}

function renderTabs() {
  ST.tabs.textContent = '';
  for (const t of ['模型', '代理', '智能体', 'MCP', '记忆与技能']) {
    ST.tabs.append(h('button', { type: 'button', class: t === ST.tab ? 'on' : '', text: t, onclick: () => { ST.tab = t; renderTabs(); renderPane(); } }));
  }
}

function renderPane() {
  if (!ST) return;
  const keep = ST.pane.scrollTop;
  const focusKey = document.activeElement && document.activeElement.dataset && document.activeElement.dataset.k;
  ST.pane.textContent = '';
  const fn = { '模型': paneModels, '代理': paneProxy, '智能体': paneAgent, 'MCP': paneMcp, '记忆与技能': paneMemory }[ST.tab];
  ST.pane.append(fn());
  ST.pane.scrollTop = keep;
  if (focusKey) {
    const el = ST.pane.querySelector('[data-k="' + focusKey + '"]');
    if (el) { el.focus(); if (el.setSelectionRange && typeof el.value === 'string') { try { el.setSelectionRange(el.value.length, el.value.length); } catch (e) { /* not a text field */ } } }
  }
}

// Form helpers: each control edits one key of one draft object.
function textField(obj, key, opts = {}) {
  const el = h(opts.multi ? 'textarea' : 'input', { class: 'field', placeholder: opts.placeholder || '', type: opts.type || (opts.multi ? undefined : 'text'), 'data-k': opts.k || key });
  if (opts.rows) el.rows = opts.rows;
  el.value = opts.get ? opts.get() : (obj[key] ?? '');
  el.addEventListener('input', () => {
    if (opts.set) opts.set(el.value); else obj[key] = el.value;
    if (opts.onInput) opts.onInput(el.value);
  });
  return el;
}

function checkField(obj, key, label, onChange) {
  const cb = h('input', { type: 'checkbox', checked: !!obj[key] });
  cb.addEventListener('change', () => { obj[key] = cb.checked; if (onChange) onChange(cb.checked); });
  return h('label', { class: 'check' }, cb, h('span', { text: label }));
}

function selectField(obj, key, options, onChange) {
  const sel = h('select', { class: 'field' });
  for (const [v, t] of options) sel.append(h('option', { value: v, text: t }));
  sel.value = obj[key] ?? '';
  sel.addEventListener('change', () => { obj[key] = sel.value; if (onChange) onChange(sel.value); });
  return sel;
}

// A labelled row: the label names the row's first text field or list.
let fieldSeq = 0;
function row(label, ...kids) {
  const el = h('div', { class: 'row' }, label ? h('label', { class: 'lbl', text: label }) : null, ...kids);
  const field = label && el.querySelector('input:not([type=checkbox]):not([type=radio]), select, textarea');
  if (field) {
    if (!field.id) field.id = 'f' + (++fieldSeq);
    el.firstChild.htmlFor = field.id;
  }
  return el;
}

// The error under a field, when the last save found one there.
function fieldError(key) {
  const msg = ST.errors[key];
  return msg ? h('div', { class: 'note err field-err', id: 'err-' + key, role: 'alert', text: msg }) : null;
}

// Editing a field clears its error.
function clearError(key) {
  if (!ST.errors[key]) return;
  delete ST.errors[key];
  const el = document.getElementById('err-' + key);
  if (el) el.remove();
}

// Sets or clears the error of `field` while the user types: the message goes
// right under the field (or the row of controls it sits in).
function showFieldError(key, msg, field) {
  if (!msg) {
    clearError(key);
    field.removeAttribute('aria-invalid');
    return;
  }
  ST.errors[key] = msg;
  let el = document.getElementById('err-' + key);
  if (!el) {
    el = h('div', { class: 'note err field-err', id: 'err-' + key, role: 'alert' });
    (field.closest('.inline') || field).after(el);
  }
  el.textContent = msg;
  field.setAttribute('aria-invalid', 'true');
  field.setAttribute('aria-describedby', 'err-' + key);
}

// Full-width digits ("１２８", typed with a Chinese input method) are the
// same digits; everything else is left for the check to judge.
function asciiDigits(s) { return String(s).replace(/[\uFF10-\uFF19]/g, (c) => String.fromCharCode(c.charCodeAt(0) - 0xFEE0)); }

// A number field: full-width digits are turned into ASCII in place, the text
// is checked, and a valid value (or null for an empty field) goes to set();
// an invalid text stays in the field with its error and blocks saving.
function numberField(key, text, check, set, attrs = {}) {
  const el = h('input', Object.assign({ class: 'field', type: 'text', inputmode: 'numeric', 'data-k': key }, attrs));
  el.value = ST.raw[key] ?? text;
  if (ST.errors[key]) { el.setAttribute('aria-invalid', 'true'); el.setAttribute('aria-describedby', 'err-' + key); }
  const judge = () => {
    const t = el.value.trim();
    const msg = t ? check(t) : null;
    if (msg) ST.raw[key] = el.value; else { delete ST.raw[key]; set(t ? Number(t) : null); }
    showFieldError(key, msg, el);
  };
  el.addEventListener('input', () => {
    const normal = asciiDigits(el.value);
    if (normal !== el.value) {
      const at = el.selectionStart;
      el.value = normal;
      try { el.setSelectionRange(at, at); } catch (e) { /* not focused */ }
    }
    judge();
  });
  return el;
}

const positiveInteger = (t) => (/^\d+$/.test(t) && +t > 0 && +t < 4294967296 ? null : '请填写正整数，或留空');
const portNumber = (t) => (/^\d+$/.test(t) && +t >= 1 && +t <= 65535 ? null : '端口必须是 1–65535 之间的整数');
const httpAddress = (t) => (!t.trim() || /^https?:\/\//i.test(t.trim()) ? null : '接口地址必须以 http:// 或 https:// 开头');

// ----- 模型
function curProfile() { return ST.draft.profiles.find((p) => p.id === ST.profile) || null; }

function paneModels() {
  const d = ST.draft;
  const list = h('div', { class: 'plist' });
  for (const p of d.profiles) {
    const sub = isCli(p) ? (CLI_NAMES[p.cli] || p.cli || '命令行') + ' · ' + (p.host || '本机') : (p.model || '');
    const pick = () => { ST.profile = p.id; renderPane(); };
    list.append(h('div', { class: 'pitem' + (p.id === ST.profile ? ' sel' : ''), 'data-pid': p.id, 'data-k': 'pitem:' + p.id, tabindex: '0', role: 'button',
      'aria-pressed': p.id === ST.profile ? 'true' : 'false', onclick: pick,
      onkeydown: (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); pick(); } } },
      h('div', { class: 'pname' }, h('span', { text: p.name || '（未命名）' }),
        p.id === d.active ? h('span', { class: 'tag', text: '全局默认' }) : null,
        missingKey(p) ? h('span', { class: 'tag gray nokey', text: '未填写 Key' }) : null,
        p.tested_signature ? h('span', { class: 'tested', text: '✓', title: '已测试' }) : null),
      h('div', { class: 'psub', text: sub })));
  }
  const add = h('button', { type: 'button', class: 'btn', text: '＋ 添加模型配置…' });
  add.addEventListener('click', () => popMenu(add, PRESETS.map((pr) => ({ text: pr.label || pr.name, action: () => addPreset(pr) }))));
  list.append(add);
  const p = curProfile();
  const form = h('div', { class: 'pform' });
  if (!p) form.append(h('p', { class: 'muted', text: '还没有模型配置，点「＋ 添加模型配置…」添加一个。' }));
  else if (isCli(p)) form.append(cliForm(p));
  else form.append(modelForm(p));
  return h('div', { class: 'split' }, list, form);
}

function addPreset(pr) {
  const id = newId('p');
  let p;
  if (pr.cli) {
    p = { id, name: pr.name, base_url: '', api_key: '', model: '', tool_mode: 'auto', vision: false, kind: 'cli', cli: pr.cli, host: '', workdir: '', permission: 'read', command: pr.command || '' };
  } else {
    p = { id, name: pr.name, base_url: pr.base_url, api_key: pr.api_key || '', model: pr.model, tool_mode: 'auto', vision: false };
  }
  ST.draft.profiles.push(p);
  ST.profile = id;
  renderPane();
}

// Editing a connection field makes the profile untested again.
function untest(p) {
  if (p.tested_signature) { delete p.tested_signature; refreshProfileList(); }
  delete ST.modelTests[p.id];
  const r = ST.pane.querySelector('.model-test-result');
  if (r) r.textContent = '';
}

function refreshProfileList() {
  const list = ST.pane.querySelector('.plist');
  if (!list) return;
  const p = curProfile();
  const item = list.querySelector('.pitem.sel');
  if (!item || !p) return;
  const name = item.querySelector('.pname');
  const tested = name.querySelector('.tested');
  if (p.tested_signature && !tested) name.append(h('span', { class: 'tested', text: '✓', title: '已测试' }));
  if (!p.tested_signature && tested) tested.remove();
  name.firstChild.textContent = p.name || '（未命名）';
  const nokey = name.querySelector('.nokey');
  if (missingKey(p) && !nokey) name.append(h('span', { class: 'tag gray nokey', text: '未填写 Key' }));
  if (!missingKey(p) && nokey) nokey.remove();
  item.querySelector('.psub').textContent = isCli(p) ? (CLI_NAMES[p.cli] || p.cli) + ' · ' + (p.host || '本机') : (p.model || '');
}

// The "获取列表" button of profile p and the box under it: the fetch's error,
// or what fill(list, box) puts there for a fetched list {models, names}.
function modelListControls(p, fill) {
  const box = h('div');
  const render = () => {
    box.textContent = '';
    const ml = ST.modelLists[p.id];
    if (!ml) return;
    if (ml.error) { box.append(h('div', { class: 'result err', text: '❌ ' + ml.error })); return; }
    fill(ml, box);
  };
  render();
  const fetchBtn = h('button', { type: 'button', class: 'btn', text: '获取列表' });
  fetchBtn.addEventListener('click', async () => {
    fetchBtn.disabled = true;
    // Each action replaces the last one's failure: a failed test stays no longer.
    const t = ST.modelTests[p.id];
    if (t && !t.ok) {
      delete ST.modelTests[p.id];
      const r = ST.pane.querySelector('.model-test-result');
      if (r) { r.textContent = ''; r.classList.remove('err'); }
    }
    if (ST.modelLists[p.id]) { delete ST.modelLists[p.id]; render(); }
    try {
      const r = await api('/api/models', { profile: p, proxy: ST.draft.proxy });
      const models = (r.models || []).map((m) => (typeof m === 'string' ? m : m.id || m.name || String(m)));
      ST.modelLists[p.id] = { models, names: r.names || models };
    } catch (e) {
      ST.modelLists[p.id] = { error: e.message };
    }
    fetchBtn.disabled = false;
    if (ST && curProfile() === p) render();
  });
  // A test that starts takes the place of a failed list fetch.
  const dropListError = () => {
    if (ST.modelLists[p.id] && ST.modelLists[p.id].error) { delete ST.modelLists[p.id]; render(); }
  };
  return { box, fetchBtn, dropListError };
}

function modelForm(p) {
  const baseUrl = textField(p, 'base_url', { placeholder: 'https://api.example.com/v1', onInput: () => { untest(p); refreshProfileList(); setNote(); if (ST.errors['url:' + p.id]) showFieldError('url:' + p.id, httpAddress(p.base_url || ''), baseUrl); } });
  baseUrl.addEventListener('change', () => showFieldError('url:' + p.id, httpAddress(p.base_url || ''), baseUrl));
  if (ST.errors['url:' + p.id]) { baseUrl.setAttribute('aria-invalid', 'true'); baseUrl.setAttribute('aria-describedby', 'err-url:' + p.id); }
  const urlNote = h('div', { class: 'note' });
  // The note names the real address; without one there is nothing to name.
  const setNote = () => {
    const base = String(p.base_url || '').trim().replace(/\/+$/, '');
    urlNote.hidden = !base;
    urlNote.textContent = base ? '请求会发送到 ' + base + '/chat/completions' : '';
  };
  setNote();
  const key = textField(p, 'api_key', { type: 'password', placeholder: 'sk-…，也可以填 $环境变量名 从环境变量读取', onInput: () => { untest(p); refreshProfileList(); } });
  const eye = h('button', { type: 'button', class: 'btn', text: '👁', title: '显示密钥', 'aria-label': '显示密钥', onclick: () => { key.type = key.type === 'password' ? 'text' : 'password'; } });
  const { box: listBox, fetchBtn, dropListError } = modelListControls(p, (ml, box) => {
    const sel = h('select', { class: 'field', style: 'margin-top:6px', 'aria-label': '从列表选择模型' });
    sel.append(h('option', { value: '', text: '从列表选择模型（共 ' + ml.models.length + ' 个）…' }));
    for (const m of ml.models) sel.append(h('option', { value: m, text: m }));
    sel.addEventListener('change', () => { if (sel.value) { p.model = sel.value; untest(p); renderPane(); } });
    box.append(sel);
  });
  const result = h('div', { class: 'result model-test-result' });
  const probeBox = h('div', { class: 'probe' });
  const showResult = () => {
    const t = ST.modelTests[p.id];
    result.className = 'result model-test-result' + (t && !t.ok ? ' err' : '');
    result.textContent = t ? t.text : '';
    probeBox.textContent = '';
    if (t && t.probe) probeBox.append(...probeFindings(p, t.probe));
  };
  showResult();
  const testBtn = h('button', { type: 'button', class: 'btn', text: '测试当前模型' });
  testBtn.addEventListener('click', async () => {
    const snapshot = JSON.stringify([p.id, p.base_url, p.model, p.api_key]);
    testBtn.disabled = true;
    dropListError();
    ST.modelTests[p.id] = { ok: true, text: '测试中…' };
    showResult();
    const st = ST;
    let t;
    try {
      const r = await api('/api/test_model', { profile: p, proxy: st.draft.proxy });
      t = { ok: true, text: '✅ 测试通过（' + r.ms + ' ms），保存后可在对话中选择', sig: r.tested_signature, probe: r.probe };
    } catch (e) {
      t = { ok: false, text: '❌ ' + e.message };
    }
    testBtn.disabled = false;
    if (ST !== st) return;
    // A result for fields that changed meanwhile means nothing any more.
    if (JSON.stringify([p.id, p.base_url, p.model, p.api_key]) !== snapshot) { delete st.modelTests[p.id]; showResult(); return; }
    if (t.sig) p.tested_signature = t.sig;
    st.modelTests[p.id] = t;
    if (curProfile() === p) { showResult(); refreshProfileList(); }
  });
  const ctx = numberField('ctx:' + p.id, p.context_window ? String(p.context_window) : '', positiveInteger,
    (v) => { if (v) p.context_window = v; else delete p.context_window; }, { placeholder: '例如 128' });
  return h('div', null,
    row('显示名称', textField(p, 'name', { onInput: refreshProfileList })),
    row('接口地址（Base URL，OpenAI 兼容格式）', baseUrl, fieldError('url:' + p.id), urlNote),
    row('API Key', h('div', { class: 'inline' }, key, eye)),
    row('模型名称', h('div', { class: 'inline' }, textField(p, 'model', { onInput: () => { untest(p); refreshProfileList(); } }), fetchBtn, testBtn), listBox, result, probeBox),
    row('工具调用方式', selectField(p, 'tool_mode', [['auto', '自动（优先原生，不支持时自动切换提示词模式）'], ['native', '原生 Function Calling'], ['prompt', '提示词模式（兼容任何模型）']])),
    row(null, checkField(p, 'vision', '模型能看图（浏览器截图等会作为图片发给模型）')),
    row('上下文窗口（千 token，可留空）', ctx, fieldError('ctx:' + p.id)),
    profileActions(p));
}

// What the model test found the service can do, each line marked when it
// contradicts the profile's current setting, and a button that puts the
// findings into the draft (the user still saves).
function probeFindings(p, probe) {
  const line = (cls, text, evidence, conflict) => h('div', { class: 'probe-line ' + cls + (conflict ? ' conflict' : '') },
    h('span', { text: text + (conflict ? '（与当前设置不符）' : '') }),
    evidence ? h('span', { class: 'note probe-evidence', text: evidence }) : null);
  const tools = probe.tools || {}, vision = probe.vision || {}, context = probe.context || {};
  const toolText = { native: '原生 ✓', prompt: '仅提示词模式', none: '不支持' }[tools.result] || tools.message || '无法判断';
  const visionText = { yes: '能', no: '不能' }[vision.result] || vision.message || '无法判断';
  const out = [
    line('probe-tools', '工具调用：' + toolText, tools.evidence,
      (tools.result === 'native' && p.tool_mode === 'prompt') || ((tools.result === 'prompt' || tools.result === 'none') && p.tool_mode === 'native')),
    line('probe-vision', '看图：' + visionText, vision.evidence,
      (vision.result === 'yes' && !p.vision) || (vision.result === 'no' && !!p.vision)),
    context.k ? line('probe-context', '上下文：' + context.k + 'K（来自 ' + context.source + '）', context.evidence,
      !!p.context_window && p.context_window !== context.k)
      : line('probe-context', '上下文：无法判断', context.evidence, false),
  ];
  const adoptable = ['native', 'prompt'].includes(tools.result) || ['yes', 'no'].includes(vision.result) || context.k;
  if (adoptable) {
    out.push(h('button', { type: 'button', class: 'btn probe-adopt', text: '采用这些设置', onclick: () => {
      if (['native', 'prompt'].includes(tools.result)) p.tool_mode = tools.result;
      if (['yes', 'no'].includes(vision.result)) p.vision = vision.result === 'yes';
      if (context.k) p.context_window = context.k;
      renderPane();
    } }));
  }
  return out;
}

function profileActions(p) {
  const d = ST.draft;
  return h('div', { class: 'inline', style: 'gap:8px;margin-top:16px' },
    h('button', { type: 'button', class: 'btn', text: '设为全局默认', disabled: d.active === p.id, onclick: () => { d.active = p.id; renderPane(); } }),
    h('button', { type: 'button', class: 'btn', text: '复制', onclick: () => {
      const c = clone(p);
      c.id = newId('p');
      c.name = p.name + ' 副本';
      delete c.tested_signature;
      d.profiles.splice(d.profiles.indexOf(p) + 1, 0, c);
      ST.profile = c.id;
      renderPane();
    } }),
    h('button', { type: 'button', class: 'btn danger', text: '删除', onclick: async () => {
      if (!await confirmBox('删除模型配置「' + p.name + '」？', '删除', true)) return;
      const i = d.profiles.indexOf(p);
      d.profiles.splice(i, 1);
      if (d.active === p.id && d.profiles[0]) d.active = d.profiles[0].id;
      ST.profile = (d.profiles[Math.min(i, d.profiles.length - 1)] || {}).id || null;
      renderPane();
    } }));
}

function cliForm(p) {
  const untestCli = () => untest(p);
  const { box: listBox, fetchBtn, dropListError } = modelListControls(p, (ml, box) => {
    const sel = h('select', { class: 'field', style: 'margin-top:6px', 'aria-label': '从列表选择模型' });
    sel.append(h('option', { value: '', text: '程序默认模型' }));
    ml.models.forEach((m, i) => sel.append(h('option', { value: m, text: ml.names[i] && ml.names[i] !== m ? ml.names[i] + '（' + m + '）' : m })));
    sel.value = ml.models.includes(p.model) ? p.model : '';
    sel.addEventListener('change', () => { p.model = sel.value; untestCli(); renderPane(); });
    box.append(sel);
    if (p.model && !ml.models.includes(p.model)) box.append(h('div', { class: 'note err', text: '⚠️ 模型「' + p.model + '」不在列表里，可能拼写有误或这个账号不能用，测试连接确认一下。' }));
  });
  const result = h('div', { class: 'result model-test-result' });
  const t0 = ST.modelTests[p.id];
  if (t0) { result.textContent = t0.text; if (!t0.ok) result.classList.add('err'); }
  const testBtn = h('button', { type: 'button', class: 'btn', text: '测试连接' });
  testBtn.addEventListener('click', async () => {
    const snapshot = JSON.stringify([p.id, p.cli, p.host, p.workdir, p.command, p.model, p.permission]);
    testBtn.disabled = true;
    dropListError();
    result.className = 'result model-test-result';
    result.textContent = '测试中…';
    const st = ST;
    let t;
    try {
      const r = await api('/api/test_model', { profile: p, proxy: st.draft.proxy });
      t = { ok: true, text: '✅ 连接成功（' + r.ms + ' ms）' + (r.version ? '：' + r.version : '') + '，保存后可在对话中选择', sig: r.tested_signature };
    } catch (e) {
      t = { ok: false, text: '❌ ' + e.message };
    }
    testBtn.disabled = false;
    if (ST !== st) return;
    if (JSON.stringify([p.id, p.cli, p.host, p.workdir, p.command, p.model, p.permission]) !== snapshot) { result.textContent = ''; return; }
    if (t.sig) p.tested_signature = t.sig;
    st.modelTests[p.id] = t;
    if (curProfile() === p) { result.textContent = t.text; result.classList.toggle('err', !t.ok); refreshProfileList(); }
  });
  return h('div', null,
    row('显示名称', textField(p, 'name', { onInput: refreshProfileList })),
    row('程序', selectField(p, 'cli', CLI_PROGRAMS, () => { untestCli(); refreshProfileList(); })),
    row('SSH 主机（留空 = 本机；Windows 上必须填）', textField(p, 'host', { placeholder: 'user@host', onInput: () => { untestCli(); refreshProfileList(); } })),
    row('工作目录（那台电脑上的路径，可留空）', textField(p, 'workdir', { onInput: untestCli })),
    row('程序路径（可留空）', textField(p, 'command', { onInput: untestCli })),
    row('模型（可留空）', h('div', { class: 'inline' }, textField(p, 'model', { onInput: untestCli }), fetchBtn), listBox),
    row('权限（命令行智能体不能弹窗询问，要事先设好）', selectField(p, 'permission', [['read', '只读（read）'], ['edit', '可改文件（edit）'], ['full', '完全权限（full）']], untestCli)),
    row(null, testBtn, result),
    profileActions(p));
}

// ----- 代理
function curNode() { return ST.draft.proxy.nodes.find((n) => n.id === ST.node) || null; }

function paneProxy() {
  const px = ST.draft.proxy;
  const kinds = (PROXY_META && PROXY_META.kinds) || NODE_KINDS;
  const modes = h('div', { class: 'row' }, h('label', { class: 'lbl', text: '代理方式' }));
  for (const [v, t] of [['none', '不使用代理'], ['node', '代理节点'], ['custom', '本地代理端口'], ['system', '跟随系统代理']]) {
    const r = h('input', { type: 'radio', name: 'proxymode', value: v, checked: px.mode === v });
    r.addEventListener('change', () => { px.mode = v; renderPane(); });
    modes.append(h('label', { class: 'check', style: 'display:inline-flex;margin-right:16px' }, r, h('span', { text: t })));
  }
  const out = h('div', null, modes);

  const nodes = h('div', { class: 'box' });
  nodes.append(h('div', { class: 'lbl', text: '代理节点' }));
  if (!px.nodes.length) nodes.append(h('div', { class: 'note', text: '还没有节点。' }));
  for (const n of px.nodes) {
    const radio = h('input', { type: 'radio', name: 'usednode', checked: px.node === n.id, title: '使用这个节点', 'aria-label': '使用节点「' + (n.name || '新节点') + '」' });
    radio.addEventListener('click', (e) => e.stopPropagation());
    radio.addEventListener('change', () => { px.node = n.id; renderPane(); });
    const lat = ST.latency[n.id];
    nodes.append(h('div', { class: 'nodeitem' + (n.id === ST.node ? ' sel' : ''), onclick: () => { ST.node = n.id; renderPane(); } },
      radio, h('span', { class: 'nname', text: n.name || '新节点' }), h('span', { class: 'tag gray', text: NODE_BADGE[n.kind] || n.kind }),
      h('span', { class: 'nsrv', text: (n.server || '?') + ':' + (n.port || '?') }),
      h('span', { class: 'nlat ' + (lat === 'fail' ? 'err' : ''), text: lat === undefined ? '' : lat === 'testing' ? '测速中' : lat === 'fail' ? '✗ 失败' : lat + ' ms' })));
  }
  const addBtn = h('button', { type: 'button', class: 'btn', text: '＋ 添加节点…' });
  addBtn.addEventListener('click', () => popMenu(addBtn, kinds.map((k) => ({ text: k.name, action: () => {
    const n = { id: newId('n'), name: '新节点', kind: k.id, server: '', port: k.id === 'ss' ? 8388 : k.id === 'socks5' ? 1080 : 443, username: '', password: '', method: k.id === 'ss' ? ((PROXY_META && PROXY_META.ss_methods && PROXY_META.ss_methods[0]) || '2022-blake3-aes-128-gcm') : '', sni: '', skip_cert_verify: false };
    px.nodes.push(n);
    ST.node = n.id;
    if (!px.node) px.node = n.id;
    renderPane();
  } }))));
  const importBtn = h('button', { type: 'button', class: 'btn', text: '导入链接 / Surge 配置', onclick: () => { ST.importOpen = !ST.importOpen; renderPane(); } });
  const testAll = h('button', { type: 'button', class: 'btn', text: '全部测速', disabled: !px.nodes.length, onclick: () => px.nodes.forEach((n) => testNode(n)) });
  nodes.append(h('div', { class: 'inline', style: 'margin-top:8px;gap:8px' }, addBtn, importBtn, testAll));
  if (ST.importOpen) {
    const ta = h('textarea', { class: 'field', rows: 4, 'aria-label': '导入链接 / Surge 配置', placeholder: 'ss://…、trojan://…、socks5://…，或 Surge 配置里的 [Proxy] 行，或订阅内容；每行一个' });
    const go = h('button', { type: 'button', class: 'btn primary', text: '导入' });
    go.addEventListener('click', async () => {
      go.disabled = true;
      try {
        const r = await api('/api/parse_nodes', { text: ta.value });
        const got = r.nodes || [];
        px.nodes.push(...got);
        if (got.length && !px.node) px.node = got[0].id;
        if (got.length) ST.node = got[0].id;
        ST.importMsg = '导入 ' + got.length + ' 个节点' + ((r.errors || []).length ? '；未能识别：\n' + r.errors.join('\n') : '');
        if (got.length) ST.importOpen = false;
      } catch (e) {
        ST.importMsg = '❌ ' + e.message;
      }
      renderPane();
    });
    nodes.append(h('div', { style: 'margin-top:8px' }, ta, h('div', { style: 'margin-top:6px' }, go)));
  }
  if (ST.importMsg) nodes.append(h('div', { class: 'result', text: ST.importMsg }));
  const n = curNode();
  if (n) nodes.append(nodeForm(n));
  out.append(nodes);

  out.append(row('本地代理端口', textField(px, 'url', { placeholder: 'http://127.0.0.1:7890' })));
  out.append(row('不走代理的地址（逗号分隔）', textField(px, 'no_proxy')));
  out.append(row(null, checkField(px, 'apply_to_shell', '智能体执行的命令也使用此代理（通过 ALL_PROXY 等环境变量，只对岚舟启动的命令生效）')));

  ST.testUrl = ST.testUrl ?? CHECK_URL;
  const urlField = h('input', { class: 'field', value: ST.testUrl, 'data-k': 'proxytesturl', 'aria-label': '连通性测试地址' });
  urlField.addEventListener('input', () => { ST.testUrl = urlField.value; });
  const res = h('div', { class: 'result' + (ST.proxyTest && !ST.proxyTest.ok ? ' err' : ''), text: ST.proxyTest ? ST.proxyTest.text : '' });
  const testBtn = h('button', { type: 'button', class: 'btn', text: '测试连通性' });
  testBtn.addEventListener('click', async () => {
    testBtn.disabled = true;
    res.className = 'result';
    res.textContent = '测试中…';
    const st = ST;
    try {
      const r = await api('/api/test_proxy', { proxy: st.draft.proxy, url: st.testUrl });
      st.proxyTest = { ok: true, text: '✅ 可以访问（HTTP ' + r.status + '，' + r.ms + ' ms，线路：' + r.via + '）' };
    } catch (e) {
      st.proxyTest = { ok: false, text: '❌ ' + e.message };
    }
    testBtn.disabled = false;
    if (ST === st) { res.textContent = st.proxyTest.text; res.classList.toggle('err', !st.proxyTest.ok); }
  });
  out.append(row('连通性测试', h('div', { class: 'inline' }, urlField, testBtn), res));
  return out;
}

async function testNode(n) {
  const st = ST;
  st.latency[n.id] = 'testing';
  renderPane();
  try {
    const r = await api('/api/test_proxy', { proxy: Object.assign({}, st.draft.proxy, { mode: 'node', node: n.id }), url: st.testUrl || CHECK_URL });
    st.latency[n.id] = r.ms;
  } catch (e) {
    st.latency[n.id] = 'fail';
  }
  if (ST === st && ST.tab === '代理') renderPane();
}

function nodeForm(n) {
  const px = ST.draft.proxy;
  const methods = (PROXY_META && PROXY_META.ss_methods) || ['2022-blake3-aes-128-gcm', '2022-blake3-aes-256-gcm', '2022-blake3-chacha20-poly1305', 'aes-128-gcm', 'aes-256-gcm', 'chacha20-ietf-poly1305'];
  const port = numberField('port:' + n.id, n.port ? String(n.port) : '', portNumber, (v) => { n.port = v || 0; });
  port.dataset.k = 'nodeport';
  const f = h('div', { style: 'margin-top:12px;border-top:1px solid var(--line);padding-top:10px' },
    row('名称', textField(n, 'name', { k: 'nodename' })),
    h('div', { class: 'inline', style: 'gap:8px;align-items:flex-start' },
      h('div', { style: 'flex:3' }, row('服务器', textField(n, 'server', { k: 'nodeserver', placeholder: 'example.com' }))),
      h('div', { style: 'flex:1' }, row('端口', port, fieldError('port:' + n.id)))));
  const pw = (label) => row(label, textField(n, 'password', { type: 'password', k: 'nodepw' }));
  if (n.kind === 'ss') {
    f.append(row('加密方式', selectField(n, 'method', methods.map((m) => [m, m]))), pw('密码'));
  } else if (n.kind === 'trojan') {
    f.append(pw('密码'), row('SNI（可留空）', textField(n, 'sni', { k: 'nodesni' })), row(null, checkField(n, 'skip_cert_verify', '跳过证书验证（不安全）')));
  } else if (n.kind === 'socks5') {
    f.append(row('用户名（可留空）', textField(n, 'username', { k: 'nodeuser' })), pw('密码（可留空）'));
  } else {
    f.append(row('用户名', textField(n, 'username', { k: 'nodeuser' })), pw('密码'), row('SNI（可留空）', textField(n, 'sni', { k: 'nodesni' })), row(null, checkField(n, 'skip_cert_verify', '跳过证书验证（不安全）')));
  }
  f.append(h('div', { class: 'inline', style: 'gap:8px' },
    h('button', { type: 'button', class: 'btn', text: '测速', onclick: () => testNode(n) }),
    h('button', { type: 'button', class: 'btn danger', text: '删除节点', onclick: () => {
      px.nodes.splice(px.nodes.indexOf(n), 1);
      if (px.node === n.id) px.node = (px.nodes[0] || {}).id || '';
      ST.node = (px.nodes[0] || {}).id || null;
      renderPane();
    } })));
  return f;
}

// ----- 智能体
// The two permissions computer use needs, as the helper last reported them,
// and the button that asks the system for them (then reads them again).
function computerPermissions() {
  const c = ST.computer;
  const state = (ok) => (ok ? '已授权' : '未授权');
  const ask = h('button', { type: 'button', class: 'btn small', text: '授权辅助功能' });
  ask.addEventListener('click', async () => {
    ask.disabled = true;
    try {
      await api('/api/computer/request', {});
      ST.computer = await api('/api/computer/status');
      renderPane();
    } catch (e) {
      ask.disabled = false;
      toast(e.message);
    }
  });
  return h('div', { class: 'inline', id: 'computerPermissions' },
    h('span', { class: 'note', text: '辅助功能：' + state(c.accessibility) + '　屏幕截图：' + state(c.screen) }), ask);
}

function paneAgent() {
  const a = ST.draft.agent;
  const out = h('div');
  const pick = h('button', { type: 'button', class: 'btn', text: '选择…' });
  pick.addEventListener('click', async () => {
    try {
      const r = await api('/api/pick_folder', { start: a.workdir || '' });
      const path = r.path || r.workdir;
      if (path) { a.workdir = path; delete ST.errors.workdir; renderPane(); }
    } catch (e) {
      toast(e.status === 501 ? '当前系统不支持弹出文件夹选择框，请直接输入路径' : e.message);
    }
  });
  out.append(row('工作目录', h('div', { class: 'inline' }, textField(a, 'workdir', { placeholder: '新对话默认在这个文件夹里工作', onInput: () => clearError('workdir') }), pick), fieldError('workdir')));
  out.append(row(null, checkField(a, 'tools_enabled', '启用工具调用（执行命令、读写文件、浏览网页…）')));
  const conf = h('div', { class: 'row' }, h('label', { class: 'lbl', text: '操作确认' }));
  for (const [v, t] of [['always', '每次都询问我'], ['smart', '智能确认（推荐）'], ['never', '全部自动执行（危险）']]) {
    const r = h('input', { type: 'radio', name: 'confirmmode', value: v, checked: a.confirm_mode === v });
    r.addEventListener('change', () => { a.confirm_mode = v; });
    conf.append(h('label', { class: 'check', style: 'display:inline-flex;margin-right:16px' }, r, h('span', { text: t })));
  }
  out.append(conf);
  if (ST.computer && ST.computer.available) {
    out.append(h('div', { class: 'box' },
      h('div', { class: 'lbl', text: '电脑操作' }),
      checkField(a, 'computer_use', '允许操作本机程序（截图、读取界面、点击、输入）'),
      checkField(a, 'computer_confirm_default', '新对话默认逐次确认电脑操作'),
      checkField(a, 'computer_overlay', '操作时在目标窗口显示高亮框和岚舟光标'),
      computerPermissions(),
      ST.computer.error ? h('div', { class: 'note err', text: ST.computer.error }) : null));
  }
  const allow = h('div', { class: 'box' }, h('div', { class: 'lbl', text: '始终允许（不再询问）' }));
  if (!a.always_allow.length) allow.append(h('div', { class: 'note', text: '没有始终允许的操作。' }));
  for (const k of a.always_allow) {
    let label = k;
    if (k.startsWith('computer:')) label = '操作程序：' + k.slice(9);
    else if (k.startsWith('mcp:')) {
      const id = k.slice(4);
      const s = ST.draft.mcp.find((m) => m.id === id);
      label = s ? 'MCP 服务：' + (s.name || s.id) : id + '（已删除）';
    }
    allow.append(h('div', { class: 'allowitem' }, h('span', { text: label }),
      h('button', { type: 'button', class: 'btn small', text: '撤销', onclick: () => { a.always_allow = a.always_allow.filter((x) => x !== k); renderPane(); } })));
  }
  out.append(allow);
  const tools = (ST.memory && Array.isArray(ST.memory.tools) && ST.memory.tools.length)
    ? ST.memory.tools.filter((t) => !/^(mcp__|computer_)/.test(t.name))
    : BUILTIN_TOOLS.map((name) => ({ name, description: '' }));
  const grid = h('div', { class: 'toolgrid' });
  for (const t of tools) {
    const cb = h('input', { type: 'checkbox', checked: !a.disabled_tools.includes(t.name), 'data-tool': t.name });
    cb.addEventListener('change', () => {
      a.disabled_tools = a.disabled_tools.filter((x) => x !== t.name);
      if (!cb.checked) a.disabled_tools.push(t.name);
    });
    grid.append(h('label', { class: 'check', title: t.description || '' }, cb, h('span', { text: (TOOL_NAMES[t.name] || t.name) + ' ' }, h('span', { class: 'muted', text: t.name }))));
  }
  out.append(h('div', { class: 'box' }, h('div', { class: 'lbl', text: '可用工具' }), grid));
  const steps = h('input', { class: 'field', type: 'text', inputmode: 'numeric', 'data-k': 'max_steps', style: 'max-width:140px' });
  // The tab is drawn again when a status answer arrives: keep what was typed.
  steps.value = ST.stepsText !== undefined ? ST.stepsText : (a.max_steps ?? '');
  steps.addEventListener('input', () => { ST.stepsText = steps.value; });
  ST.stepsText = steps.value;
  out.append(row('单轮最多步数', steps, h('div', { class: 'note', text: '1-200，新安装时默认 30 步；留空或不是数字按 20 步' })));
  out.append(row('温度（留空 = 模型默认）', textField(a, 'temperature', {
    get: () => (a.temperature === undefined || a.temperature === null ? '' : String(a.temperature)),
    set: (v) => { a.temperature = v; }, placeholder: '例如 0.7' })));
  out.append(row('自定义指令（附加到系统提示）', textField(a, 'system_prompt', { multi: true, rows: 4 })));
  out.append(updateBox(a));
  return out;
}

function readSteps() {
  if (ST.stepsText === undefined) return;
  const t = asciiDigits(String(ST.stepsText).trim());
  ST.draft.agent.max_steps = /^\d+$/.test(t) && +t >= 1 ? +t : 20;
}

function updateBox(a) {
  const u = ST.update;
  const box = h('div', { class: 'box' });
  const line = h('div', { text: '当前版本 ' + (u ? u.current : '…') + (u && u.supported === false ? '（这种运行方式需要手动更新）' : '') });
  const msg = h('div', { class: 'result', text: ST.updateMsg ? ST.updateMsg.text : '' });
  const check = h('button', { type: 'button', class: 'btn', text: '检查更新', disabled: !u || u.supported === false });
  check.addEventListener('click', async () => {
    const st = ST;
    st.updateMsg = { text: '正在检查…' };
    renderPane();
    try {
      const r = await api('/api/update/check');
      if (r.error) st.updateMsg = { text: '检查失败：' + r.error };
      else if (r.available) st.updateMsg = { text: '发现新版本 ' + r.latest + (r.notes ? '：' + r.notes : ''), latest: r.latest };
      else st.updateMsg = { text: '已是最新版本（' + r.current + '）' };
    } catch (e) {
      st.updateMsg = { text: '检查失败：' + e.message };
    }
    if (ST === st) renderPane();
  });
  const kids = [check];
  if (ST.updateMsg && ST.updateMsg.latest) {
    kids.push(h('button', { type: 'button', class: 'btn primary', text: '立即更新', onclick: installUpdate }));
  }
  box.append(h('div', { class: 'lbl', text: '版本与更新' }), line, h('div', { class: 'inline', style: 'gap:8px;margin-top:6px' }, ...kids), msg,
    checkField(a, 'auto_update', '自动检查并安装更新（下载后在空闲时自动重启完成更新）'));
  return box;
}

async function installUpdate() {
  const running = (ST.update && Number(ST.update.running)) || RUNS.size;
  const q = (running > 0 ? '还有 ' + running + ' 个任务在进行，更新后重启会中断它们。' : '') + '下载并安装新版本后岚舟会自动重启。现在更新？';
  if (!await confirmBox(q)) return;
  const st = ST;
  st.updateMsg = { text: '正在下载新版本…', latest: st.updateMsg && st.updateMsg.latest };
  renderPane();
  try {
    const r = await api('/api/update/install', { restart: true });
    if (r.restarting) { restartPage('正在更新到 ' + r.version); return; }
    st.updateMsg = { text: '新版本已准备好，重新打开岚舟后生效' };
  } catch (e) {
    st.updateMsg = { text: '更新失败：' + e.message, latest: st.updateMsg.latest };
  }
  if (ST === st) renderPane();
}

// ----- MCP
function curMcp() { return ST.draft.mcp.find((s) => s.id === ST.mcp) || null; }

function mcpStatusText(s) {
  if (!s.enabled) return '已停用';
  const st = ST.mcpStatus && ST.mcpStatus[s.id];
  if (!st || !st.running) return st && st.error ? '连接失败' : '未启动';
  if (st.error) return '连接失败';
  return '● ' + (Array.isArray(st.tools) ? st.tools.length : (st.tools || 0)) + ' 个工具';
}

function addBrowserServer(own) {
  const list = ST.draft.mcp;
  let s = list.find((x) => x.name === 'browser');
  const args = ['-y', PLAYWRIGHT_MCP];
  if (own) args.push('--extension');
  else if (/Windows/i.test(navigator.userAgent)) args.push('--browser', 'msedge');
  if (!s) {
    s = { id: newId('mcp-'), name: 'browser', command: 'npx', args, env: {}, cwd: '', enabled: true, auto_approve: false };
    list.push(s);
  } else {
    s.command = 'npx';
    s.args = args;
    s.enabled = true;
  }
  ST.mcp = s.id;
  renderPane();
}

function paneMcp() {
  const out = h('div');
  const list = h('div', { class: 'box' }, h('div', { class: 'lbl', text: 'MCP 服务' }));
  if (!ST.draft.mcp.length) list.append(h('div', { class: 'note', text: '还没有 MCP 服务。' }));
  for (const s of ST.draft.mcp) {
    const cb = h('input', { type: 'checkbox', checked: !!s.enabled, title: '启用', 'aria-label': '启用「' + (s.name || '（未命名）') + '」' });
    cb.addEventListener('click', (e) => e.stopPropagation());
    cb.addEventListener('change', () => { s.enabled = cb.checked; renderPane(); });
    list.append(h('div', { class: 'nodeitem' + (s.id === ST.mcp ? ' sel' : ''), onclick: () => { ST.mcp = s.id; renderPane(); } },
      cb, h('span', { class: 'nname', text: s.name || '（未命名）' }),
      h('span', { class: 'nsrv', text: [s.command, ...(s.args || [])].join(' ') }),
      h('span', { class: 'nlat', text: mcpStatusText(s) })));
  }
  const refresh = async () => {
    const st = ST;
    try { st.mcpStatus = await api('/api/mcp/status'); } catch (e) { toast(e.message); }
    try { st.browsers = (await api('/api/mcp/session_browsers')).browsers || []; } catch (e) { /* shown as empty */ }
    if (ST === st) renderPane();
  };
  list.append(h('div', { class: 'inline', style: 'gap:6px;margin-top:8px;flex-wrap:wrap' },
    h('button', { type: 'button', class: 'btn', text: '添加服务', onclick: () => {
      const s = { id: newId('mcp-'), name: '', command: '', args: [], env: {}, cwd: '', enabled: true, auto_approve: false };
      ST.draft.mcp.push(s);
      ST.mcp = s.id;
      renderPane();
    } }),
    h('button', { type: 'button', class: 'btn', text: '添加浏览器（独立窗口）', onclick: () => addBrowserServer(false) }),
    h('button', { type: 'button', class: 'btn', text: '添加浏览器（用我的 Chrome）', onclick: () => addBrowserServer(true) }),
    h('button', { type: 'button', class: 'btn', text: '导入 JSON 配置', onclick: () => { ST.mcpImportOpen = !ST.mcpImportOpen; renderPane(); } }),
    h('button', { type: 'button', class: 'btn', text: '刷新状态', onclick: refresh })));
  if (ST.mcpImportOpen) {
    const ta = h('textarea', { class: 'field', rows: 5, 'aria-label': '导入 JSON 配置', placeholder: '{"mcpServers": {"名称": {"command": "npx", "args": ["-y", "…"]}}}' });
    const msg = h('div', { class: 'result err' });
    const go = h('button', { type: 'button', class: 'btn primary', text: '导入' });
    go.addEventListener('click', async () => {
      try {
        const r = await api('/api/mcp/import', { text: ta.value });
        const got = r.servers || [];
        ST.draft.mcp.push(...got);
        if (got[0]) ST.mcp = got[0].id;
        ST.mcpImportOpen = false;
        toast('导入 ' + got.length + ' 个服务');
        renderPane();
      } catch (e) {
        msg.textContent = e.message;
      }
    });
    list.append(h('div', { style: 'margin-top:8px' }, ta, msg, h('div', { style: 'margin-top:6px' }, go)));
  }
  out.append(list);
  if (ST.browsers && ST.browsers.length) {
    const bx = h('div', { class: 'box' }, h('div', { class: 'lbl', text: '对话中运行的浏览器' }));
    for (const b of ST.browsers) {
      bx.append(h('div', { class: 'allowitem' },
        h('span', null, h('b', { text: b.title || '' }), ' ', h('span', { class: 'muted', text: '已运行 ' + spanText(b.age) + ' · 闲置 ' + spanText(b.idle) + '，' + spanText(b.closes_in) + '后自动关闭' })),
        h('button', { type: 'button', class: 'btn small', text: '关闭', onclick: async () => {
          try { await api('/api/mcp/session_browsers/close', { server: b.server, session: b.session }); } catch (e) { toast(e.message); }
          refresh();
        } })));
    }
    out.append(bx);
  }
  const s = curMcp();
  if (s) out.append(mcpForm(s));
  return out;
}

// Whole seconds as the dialog shows them: "45 秒", "12 分钟", "1 小时 5 分钟".
function spanText(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  if (s < 60) return s + ' 秒';
  const minutes = Math.floor(s / 60);
  if (minutes < 60) return minutes + ' 分钟';
  const hours = Math.floor(minutes / 60), rest = minutes % 60;
  return hours + ' 小时' + (rest ? ' ' + rest + ' 分钟' : '');
}

function mcpForm(s) {
  const args = h('textarea', { class: 'field', rows: 3, 'data-k': 'mcpargs' });
  args.value = (s.args || []).join('\n');
  args.addEventListener('input', () => { s.args = args.value.split('\n').map((x) => x.trim()).filter(Boolean); });
  const env = h('textarea', { class: 'field', rows: 3, 'data-k': 'mcpenv' });
  env.value = Object.entries(s.env || {}).map(([k, v]) => k + '=' + v).join('\n');
  env.addEventListener('input', () => {
    const o = {};
    for (const line of env.value.split('\n')) {
      const i = line.indexOf('=');
      if (i > 0) o[line.slice(0, i).trim()] = line.slice(i + 1).trim();
    }
    s.env = o;
  });
  const trust = h('input', { type: 'checkbox', checked: s.trust_read_only !== undefined ? !!s.trust_read_only : (s.args || []).some((a) => a === '@playwright/mcp' || a.startsWith('@playwright/mcp@')) });
  trust.addEventListener('change', () => { s.trust_read_only = trust.checked; });
  const res = h('div', { class: 'result' });
  const t = ST.mcpTests[s.id];
  const showTest = (tt) => {
    res.textContent = '';
    if (!tt) return;
    res.className = 'result' + (tt.error ? ' err' : '');
    res.append(h('div', { text: tt.text }));
    for (const tool of tt.tools || []) {
      const dsc = String(tool.description || '');
      res.append(h('div', { class: 'note' }, h('b', { text: tool.name }), ' ', dsc.length > 80 ? dsc.slice(0, 80) + '…' : dsc));
    }
  };
  showTest(t);
  const test = h('button', { type: 'button', class: 'btn', text: '测试连接' });
  test.addEventListener('click', async () => {
    const st = ST;
    test.disabled = true;
    showTest({ text: '正在启动服务…（首次运行 npx / uvx 可能需要下载，最多等待 90 秒）' });
    let r;
    try {
      const a = await api('/api/mcp/test', { server: s, proxy: st.draft.proxy });
      r = { text: '✅ 已连接（' + a.ms + ' ms），提供 ' + (a.tools || []).length + ' 个工具', tools: a.tools || [] };
    } catch (e) {
      r = { text: '❌ ' + e.message, error: true };
    }
    test.disabled = false;
    if (ST !== st) return;
    st.mcpTests[s.id] = r;
    if (curMcp() === s) showTest(r);
  });
  return h('div', { class: 'box' },
    row('名称', textField(s, 'name', { k: 'mcpname', onInput: () => {} })),
    row('启动命令', textField(s, 'command', { k: 'mcpcmd', placeholder: 'npx' })),
    row('参数（每行一个）', args),
    row('环境变量（每行一个 KEY=VALUE，可填 API Key）', env),
    row('运行目录', textField(s, 'cwd', { k: 'mcpcwd', placeholder: '留空 = 数据目录下的 mcp 文件夹' })),
    checkField(s, 'auto_approve', '调用此服务的工具时不再逐次确认'),
    h('label', { class: 'check' }, trust, h('span', { text: '相信服务标注的只读工具（智能确认下自动执行）' })),
    h('div', { class: 'inline', style: 'gap:8px;margin-top:8px' }, test,
      h('button', { type: 'button', class: 'btn danger', text: '删除服务', onclick: () => {
        ST.draft.mcp.splice(ST.draft.mcp.indexOf(s), 1);
        ST.mcp = (ST.draft.mcp[0] || {}).id || null;
        renderPane();
      } })),
    res);
}

// ----- 记忆与技能
function paneMemory() {
  const m = ST.memory;
  const out = h('div');
  if (!m) { out.append(h('div', { class: 'muted' }, h('span', { class: 'spin' }), ' 读取中…')); return out; }
  if (m.error) { out.append(h('div', { class: 'err', text: m.error })); return out; }
  const ta = h('textarea', { class: 'field', rows: 10, 'data-k': 'memorytext', placeholder: '智能体记住的关于你的事情，每行一条' });
  ta.value = m.text || '';
  ta.addEventListener('input', () => { m.text = ta.value; });
  const save = h('button', { type: 'button', class: 'btn primary', text: '保存记忆' });
  save.addEventListener('click', async () => {
    save.disabled = true;
    const st = ST, text = ta.value;
    try { await api('/api/memory', { text }); st.memorySaved = text; toast('记忆已保存'); } catch (e) { toast(e.message); }
    save.disabled = false;
  });
  out.append(row('记忆', ta, h('div', { class: 'inline', style: 'margin-top:6px' }, save,
    h('span', { class: 'note', text: '底部的「保存」也会一起保存修改过的记忆' }))));
  const skills = h('div', { class: 'box' }, h('div', { class: 'lbl', text: '技能' }));
  if (!(m.skills || []).length) skills.append(h('div', { class: 'note', text: '暂无技能。完成复杂任务后，智能体会把可复用的流程保存在这里。' }));
  for (const s of m.skills || []) {
    skills.append(h('div', { class: 'skill' }, h('div', { text: '📘 ' + s.name + ' — ' + (s.description || '') }), h('div', { class: 'spath', text: s.path || '' })));
  }
  out.append(skills);
  return out;
}

// ----- footer
// The fields whose check failed block saving: the dialog shows the first one.
// Addresses are checked here too, since a stored one may be older than the check.
function firstFieldError() {
  const d = ST.draft;
  for (const p of d.profiles) {
    const m = isCli(p) ? null : httpAddress(p.base_url || '');
    if (m) ST.errors['url:' + p.id] = m;
  }
  for (const key of Object.keys(ST.errors)) {
    const at = key.indexOf(':');
    if (at < 0) continue;
    const kind = key.slice(0, at), id = key.slice(at + 1);
    if (kind === 'port') {
      if (d.proxy.nodes.some((n) => n.id === id)) return { key, tab: '代理', node: id, field: '[data-k="nodeport"]' };
    } else if (d.profiles.some((p) => p.id === id)) {
      return { key, tab: '模型', profile: id, field: kind === 'url' ? '[data-k="base_url"]' : '[data-k="' + key + '"]' };
    }
    delete ST.errors[key];  // its profile or node was deleted
    delete ST.raw[key];
  }
  return null;
}

// First run: a model profile was just tested in this dialog while the global
// default still has no key (the built-in profiles start without one), so
// one click makes the working profile the default.
async function offerDefault(st) {
  const d = st.draft;
  const act = d.profiles.find((p) => p.id === d.active);
  if (st.offered || !missingKey(act)) return;
  const tested = d.profiles.filter((p) => p !== act && !isCli(p) && !missingKey(p) && p.tested_signature
    && st.modelTests[p.id] && st.modelTests[p.id].ok).pop();
  if (!tested) return;
  st.offered = true;
  if (await confirmBox('「' + tested.name + '」测试通过。设为全局默认？\n现在的全局默认「' + act.name + '」还没有填写 API Key。', '设为全局默认', false, '暂不')) {
    d.active = tested.id;
  }
}

async function saveSettings() {
  const d = ST.draft;
  const wrong = firstFieldError();
  if (wrong) {
    ST.tab = wrong.tab;
    if (wrong.profile) ST.profile = wrong.profile;
    if (wrong.node) ST.node = wrong.node;
    renderTabs();
    renderPane();
    const field = ST.pane.querySelector(wrong.field);
    if (field) field.focus();
    return;
  }
  readSteps();
  if (typeof d.agent.temperature === 'string') d.agent.temperature = d.agent.temperature.trim();
  if (d.proxy.mode === 'node' && !d.proxy.nodes.some((n) => n.server && n.port)) {
    toast('请先添加一个可用的代理节点');
    return;
  }
  const bad = d.profiles.find((p) => !String(p.name || '').trim() || (!isCli(p) && !String(p.base_url || '').trim()));
  if (bad) {
    toast('请填写名称和接口地址');
    ST.tab = '模型';
    ST.profile = bad.id;
    renderTabs();
    renderPane();
    return;
  }
  const st = ST;
  await offerDefault(st);
  // An edited memory text is saved with the rest; if that fails, nothing
  // else is saved yet and the dialog stays open.
  if (memoryChanged()) {
    const text = st.memory.text || '';
    try {
      await api('/api/memory', { text });
      st.memorySaved = text;
    } catch (e) {
      toast(e.message);
      return;
    }
  }
  try {
    const r = await api('/api/config', d);
    CFG = r.config || CFG;
  } catch (e) {
    toast(e.message);
    // A folder that does not exist is the working-directory field's error.
    if (ST === st && e.message.startsWith('工作目录不存在：')) {
      st.errors.workdir = e.message;
      st.tab = '智能体';
      renderTabs();
      renderPane();
    }
    return;
  }
  if (ST === st) closeDialog(st.dialog);
  renderOptions();
  toast('设置已保存');
}

function resetBox() {
  let d;
  const msg = h('div', { class: 'result' });
  const btnOnly = h('button', { type: 'button', class: 'btn danger', text: '仅清除设置（保留对话）' });
  const btnAll = h('button', { type: 'button', class: 'btn danger fill', text: '清除全部数据' });
  const cancel = h('button', { type: 'button', class: 'btn', text: '取消', onclick: () => closeDialog(d) });
  const warning = '会删除：模型配置与 API Key、代理设置、智能体设置、MCP 服务及其数据；选「清除全部数据」还会删除全部对话、记忆、技能和附件。岚舟随后会重启。';
  const go = async (all) => {
    for (const b of [btnOnly, btnAll, cancel]) b.disabled = true;
    msg.className = 'result';
    msg.textContent = '正在清除…';
    try {
      const r = await api('/api/reset', { all, restart: true });
      restartPage('已恢复默认设置', r.warning || '');
    } catch (e) {
      msg.className = 'result err';
      msg.textContent = '清除失败：' + e.message;
      for (const b of [btnOnly, btnAll, cancel]) b.disabled = false;
    }
  };
  btnOnly.addEventListener('click', () => go(false));
  btnAll.addEventListener('click', () => go(true));
  const box = h('div', { class: 'dialog', role: 'dialog' },
    h('h3', { text: '⚠️ 恢复默认设置' }),
    h('div', { text: warning }), msg,
    h('div', { class: 'dbtns' }, cancel, btnOnly, btnAll));
  d = openDialog('reset', box, { onEscape: () => { if (!cancel.disabled) closeDialog(d); } });
}

async function quitApp() {
  if (!await confirmBox('退出岚舟？正在运行的任务会被中断。', '退出', true)) return;
  try {
    await api('/api/quit', {});
  } catch (e) {
    toast(e.message);
    return;
  }
  document.body.textContent = '';
  fullPage(h('h2', { text: '岚舟已退出' }), h('p', { class: 'muted', text: '可以关闭这个页面了' }));
}

