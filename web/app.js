'use strict';
// ---------------------------------------------------------------------------
// Page state. The page keeps nothing beyond its own lifetime: everything it
// shows comes from the API of the program that served it.
const TOKEN = '__TALVI_TOKEN__';
let CFG = null;            // last masked configuration from /api/config
let SID = null;            // conversation on screen, null for a new one
let workdir = null, profileID = null, proxyChoice = null, computerConfirm = true;
const RUNS = new Map();    // run key -> run record, one per open chat stream
let VIEW = null;           // run key on screen, or null
let PICS = [];             // images waiting to be sent: {mime, data, url}
let PICS_PENDING = 0;      // images still decoding, counted against the limit
const parkedDrafts = {};   // session id -> queued texts not delivered while off screen
let UPD = null;            // last /api/update/status answer
let SESSIONS = [];         // last /api/sessions answer
let runSeq = 0;
let optsSaving = false;

const $ = (id) => document.getElementById(id);
const chatEl = $('chat'), scrollEl = $('chatScroll'), inputEl = $('input');

function esc(s) {
  return String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}

// Control characters as signs, the same mapping as the terminal's: every C0
// control but "\n" and "\t" as its Unicode control picture (U+2400 + code:
// "\r" → "␍", ESC → "␛"), DEL as "␡". An approval must show a command as it
// will run, not as a terminal would draw it.
function visibleControls(s) {
  return String(s).replace(/[\x00-\x08\x0b-\x1f\x7f]/g,
    (c) => String.fromCharCode(c === '\x7f' ? 0x2421 : 0x2400 + c.charCodeAt(0)));
}

// Small element builder: h('div', {class: 'x', onclick: f}, child, 'text').
function h(tag, attrs, ...kids) {
  const el = document.createElement(tag);
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v === undefined || v === null || v === false) continue;
      if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
      else if (k === 'class') el.className = v;
      else if (k === 'text') el.textContent = v;
      else if (k === 'html') el.innerHTML = v;
      else if (k in el && k !== 'list' && typeof v !== 'string') el[k] = v;
      else el.setAttribute(k, v === true ? '' : v);
    }
  }
  for (const kid of kids.flat()) {
    if (kid === null || kid === undefined || kid === false) continue;
    el.append(kid instanceof Node ? kid : document.createTextNode(String(kid)));
  }
  return el;
}

// Every API call goes through request(): the token header, a JSON body, and
// errors that carry the server's message and the status code. `as` chooses
// the answer: "json" (an unparsable answer counts as {}), "blob", or
// "response" for the chat stream.
async function request(path, body, method, as = 'json', signal = undefined) {
  const init = {
    method: method || (body === undefined ? 'GET' : 'POST'),
    headers: { 'Content-Type': 'application/json', 'X-Talvi-Token': TOKEN },
    signal,
  };
  if (body !== undefined) init.body = JSON.stringify(body);
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    if (e && e.name === 'AbortError') throw e;
    const err = new Error('网络错误：' + (e && e.message || e));
    err.status = 0;
    throw err;
  }
  if (res.ok && as === 'response') return res;
  if (res.ok && as === 'blob') return res.blob();
  let data = {};
  try { data = JSON.parse(await res.text()); } catch (e) { data = {}; }
  if (data === null || typeof data !== 'object') data = {};
  if (!res.ok) {
    const err = new Error((typeof data.error === 'string' && data.error) || res.statusText || ('HTTP ' + res.status));
    err.status = res.status;
    throw err;
  }
  return data;
}

const api = (path, body, method) => request(path, body, method);
// Binary answers (attachments, previews).
const apiBlob = (path, body) => request(path, body, undefined, 'blob');

function toast(text) {
  const el = h('div', { class: 'toast', text });
  $('toasts').append(el);
  setTimeout(() => el.remove(), 2200);
}

// ---------------------------------------------------------------------------
// Dialogs. A stack of open dialogs; while any is open the main area is inert.
const DIALOGS = [];

function syncInert() {
  const open = DIALOGS.length > 0;
  $('app').inert = open;
  if (open && document.activeElement === inputEl) inputEl.blur();
}

function openDialog(kind, content, opts = {}) {
  const overlay = h('div', { class: 'overlay', 'data-kind': kind });
  overlay.append(content);
  overlay.addEventListener('mousedown', (e) => { if (e.target === overlay && opts.onBackdrop) opts.onBackdrop(); });
  document.body.append(overlay);
  // Focus moves into the dialog and goes back where it was when it closes.
  const d = { kind, overlay, onEscape: opts.onEscape, onEnter: opts.onEnter, onClose: opts.onClose, returnTo: document.activeElement };
  DIALOGS.push(d);
  syncInert();
  setTimeout(() => {
    if (DIALOGS.includes(d) && !overlay.contains(document.activeElement)) {
      const first = focusables(overlay)[0];
      if (first) first.focus();
    }
  }, 0);
  return d;
}

function focusables(root) {
  return [...root.querySelectorAll('button, input, select, textarea, [tabindex="0"], a[href]')]
    .filter((el) => !el.disabled && !el.hidden && el.offsetParent !== null);
}

// Tab and Shift+Tab go round inside the top dialog.
function trapFocus(e) {
  const top = DIALOGS[DIALOGS.length - 1];
  if (!top || e.key !== 'Tab') return;
  const list = focusables(top.overlay);
  if (!list.length) return;
  const at = list.indexOf(document.activeElement);
  const next = e.shiftKey ? (at <= 0 ? list.length - 1 : at - 1) : (at < 0 || at === list.length - 1 ? 0 : at + 1);
  e.preventDefault();
  list[next].focus();
}

function closeDialog(d) {
  const i = DIALOGS.indexOf(d);
  if (i < 0) return;
  DIALOGS.splice(i, 1);
  d.overlay.remove();
  if (d.onClose) d.onClose();
  syncInert();
  const back = d.returnTo;
  if (DIALOGS.length) {
    // A question over another dialog gives the focus back inside that dialog.
    const top = DIALOGS[DIALOGS.length - 1].overlay;
    if (back && back.isConnected && top.contains(back)) back.focus();
    else { const first = focusables(top)[0]; if (first) first.focus(); }
    return;
  }
  if (back && back !== document.body && back.isConnected && !back.closest('[inert]')) back.focus();
  else inputEl.focus();
}

function findDialog(kind) { return DIALOGS.find((d) => d.kind === kind); }

// A confirmation: resolves true (confirmed) or false. Enter confirms, Escape cancels.
function confirmBox(text, okText = '确定', danger = false, cancelText = '取消') {
  return new Promise((resolve) => {
    let d;
    const done = (v) => { closeDialog(d); resolve(v); };
    const ok = h('button', { class: 'btn ' + (danger ? 'danger fill' : 'primary'), type: 'button', text: okText, onclick: () => done(true) });
    const box = h('div', { class: 'dialog', role: 'dialog' },
      h('div', { style: 'white-space:pre-wrap', text }),
      h('div', { class: 'dbtns' },
        h('button', { class: 'btn', type: 'button', text: cancelText, onclick: () => done(false) }), ok));
    d = openDialog('confirm', box, { onEscape: () => done(false), onEnter: () => done(true), onBackdrop: () => done(false) });
    setTimeout(() => ok.focus(), 0);
  });
}

function closeMenus() { document.querySelectorAll('.menu').forEach((m) => m.remove()); }

// A drop-down of actions under an anchor element.
function popMenu(anchor, items) {
  closeMenus();
  const menu = h('div', { class: 'menu' });
  for (const it of items) {
    menu.append(h('button', { type: 'button', text: it.text, onclick: (e) => { e.stopPropagation(); closeMenus(); it.action(); } }));
  }
  document.body.append(menu);
  const r = anchor.getBoundingClientRect();
  const mh = menu.offsetHeight, mw = menu.offsetWidth;
  let top = r.bottom + 4;
  if (top + mh > innerHeight - 8) top = Math.max(8, r.top - mh - 4);
  menu.style.top = top + 'px';
  menu.style.left = Math.max(8, Math.min(r.left, innerWidth - mw - 8)) + 'px';
  setTimeout(() => document.addEventListener('mousedown', function away(e) {
    if (!menu.contains(e.target)) { menu.remove(); document.removeEventListener('mousedown', away); }
  }), 0);
  return menu;
}

// ---------------------------------------------------------------------------
// Markdown: a small renderer applied to escaped text. Model output is
// untrusted, so every piece of text is escaped before it becomes markup and
// links are limited to http(s).
const PREVIEW_KINDS = (() => {
  const m = {};
  const add = (kind, list) => list.split(' ').forEach((e) => { m[e] = kind; });
  add('markdown', 'md markdown mdx');
  add('text', 'txt log csv tsv json jsonl yaml yml toml ini xml html htm css js ts py rs swift go java c h cpp sh ps1 bat sql');
  add('pdf', 'pdf');
  add('image', 'png jpg jpeg gif webp bmp svg');
  add('office', 'docx doc xlsx xls pptx ppt rtf pages numbers key odt ods odp');
  return m;
})();

function previewKind(path) {
  const m = /\.([A-Za-z0-9]+)$/.exec(path || '');
  return m ? PREVIEW_KINDS[m[1].toLowerCase()] || null : null;
}

function looksLikeFile(s) {
  return s.length < 400 && !/[\n<>|"*?]/.test(s) && !s.includes('://') && !!previewKind(s.trim());
}

function inlineMd(text) {
  const slots = [];
  const keep = (html) => '\u0000' + (slots.push(html) - 1) + '\u0000';
  // Code spans first: nothing inside them is markup.
  let s = text.replace(/\u0000/g, '').replace(/(`+)([^`]|[^`][\s\S]*?[^`])\1(?!`)/g, (all, ticks, code) => {
    const c = code.replace(/^ (.+) $/, '$1');
    if (looksLikeFile(c)) return keep('<code class="fileref" tabindex="0" role="button" data-path="' + esc(c.trim()) + '" title="预览">' + esc(c) + '</code>');
    return keep('<code>' + esc(c) + '</code>');
  });
  s = esc(s);
  // [text](http...) links, then bare URLs.
  s = s.replace(/\[([^\]\n]+)\]\((https?:\/\/[^\s)]+)\)/g, (all, label, url) =>
    keep('<a href="' + url + '" target="_blank" rel="noopener noreferrer">' + label + '</a>'));
  s = s.replace(/https?:\/\/[^\s<>\u0000（）「」，。]+/g, (url) => {
    let tail = '';
    const m = /(?:[.,;:!?)\]}]|&#39;|&quot;)+$/.exec(url);
    if (m) { tail = m[0]; url = url.slice(0, -tail.length); }
    return keep('<a href="' + url + '" target="_blank" rel="noopener noreferrer">' + url + '</a>') + tail;
  });
  s = s.replace(/\*\*(?=\S)([\s\S]*?\S)\*\*/g, '<strong>$1</strong>')
    .replace(/(^|[^\w])__(?=\S)([\s\S]*?\S)__(?!\w)/g, '$1<strong>$2</strong>')
    .replace(/~~(?=\S)([\s\S]*?\S)~~/g, '<del>$1</del>')
    .replace(/(^|[^*\w])\*(?=\S)([^*\n]*?\S)\*(?!\*)/g, '$1<em>$2</em>')
    .replace(/(^|[^_\w])_(?=\S)([^_\n]*?\S)_(?![_\w])/g, '$1<em>$2</em>');
  return s.replace(/\u0000(\d+)\u0000/g, (all, i) => slots[+i]);
}

const RE_FENCE = /^ {0,3}(`{3,}|~{3,})\s*([^`\s]*)/;
const RE_HEAD = /^ {0,3}(#{1,4})\s+(.*?)\s*#*\s*$/;
const RE_RULE = /^ {0,3}([-*_])(?:\s*\1){2,}\s*$/;
const RE_QUOTE = /^ {0,3}>/;
const RE_ITEM = /^(\s*)([-*+]|\d{1,9}[.)])\s+(.*)$/;
const RE_TSEP = /^\s*\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$/;

function splitRow(line) {
  let t = line.trim();
  if (t.startsWith('|')) t = t.slice(1);
  if (t.endsWith('|') && !t.endsWith('\\|')) t = t.slice(0, -1);
  return t.split(/(?<!\\)\|/).map((c) => c.trim().replace(/\\\|/g, '|'));
}

function isTableStart(lines, i) {
  return lines[i].includes('|') && i + 1 < lines.length && RE_TSEP.test(lines[i + 1]) && lines[i + 1].includes('-');
}

function blockStarts(lines, i) {
  const l = lines[i];
  return RE_FENCE.test(l) || RE_HEAD.test(l) || RE_RULE.test(l) || RE_QUOTE.test(l) || RE_ITEM.test(l) || isTableStart(lines, i);
}

function codeBlock(code, lang) {
  return '<div class="codeblock"><div class="codehead"><span>' + esc(lang || '') +
    '</span><button type="button" class="copy-code">复制</button></div><pre><code>' + esc(code) + '</code></pre></div>';
}

function renderList(lines) {
  // lines: every line of one list block; items are lines matching RE_ITEM at
  // the smallest indent; deeper lines belong to the item above them.
  const base = Math.min(...lines.filter((l) => RE_ITEM.test(l)).map((l) => RE_ITEM.exec(l)[1].length));
  const first = RE_ITEM.exec(lines.find((l) => RE_ITEM.test(l)));
  const ordered = /\d/.test(first[2]);
  const items = [];
  for (const l of lines) {
    const m = RE_ITEM.exec(l);
    if (m && m[1].length <= base + 1) items.push({ head: m[3], rest: [] });
    else if (items.length) items[items.length - 1].rest.push(l.replace(new RegExp('^ {0,' + (base + 4) + '}'), ''));
  }
  const start = ordered ? parseInt(first[2], 10) : 1;
  let html = ordered ? (start !== 1 ? '<ol start="' + start + '">' : '<ol>') : '<ul>';
  for (const it of items) {
    const rest = it.rest.join('\n').replace(/^\n+|\n+$/g, '');
    html += '<li>' + inlineMd(it.head) + (rest ? renderBlocks(rest) : '') + '</li>';
  }
  return html + (ordered ? '</ol>' : '</ul>');
}

function renderBlocks(src) {
  const lines = src.replace(/\r\n?/g, '\n').split('\n');
  let out = '';
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    let m;
    if ((m = RE_FENCE.exec(line))) {
      const fence = m[1];
      const body = [];
      let j = i + 1;
      while (j < lines.length && !(lines[j].trim().startsWith(fence[0].repeat(fence.length)) && lines[j].trim().replace(/[`~]/g, '') === '')) body.push(lines[j++]);
      out += codeBlock(body.join('\n'), m[2]);
      i = j + 1;
      continue;
    }
    if (!line.trim()) { i++; continue; }
    if ((m = RE_HEAD.exec(line))) {
      const level = m[1].length + 1;
      out += '<h' + level + '>' + inlineMd(m[2]) + '</h' + level + '>';
      i++;
      continue;
    }
    if (RE_RULE.test(line)) { out += '<hr>'; i++; continue; }
    if (RE_QUOTE.test(line)) {
      const q = [];
      while (i < lines.length && RE_QUOTE.test(lines[i])) q.push(lines[i++].replace(/^ {0,3}> ?/, ''));
      out += '<blockquote>' + renderBlocks(q.join('\n')) + '</blockquote>';
      continue;
    }
    if (isTableStart(lines, i)) {
      const head = splitRow(line);
      let t = '<div class="tablewrap"><table><thead><tr>' + head.map((c) => '<th>' + inlineMd(c) + '</th>').join('') + '</tr></thead><tbody>';
      i += 2;
      while (i < lines.length && lines[i].trim() && lines[i].includes('|')) {
        const cells = splitRow(lines[i++]);
        t += '<tr>' + head.map((_, k) => '<td>' + inlineMd(cells[k] || '') + '</td>').join('') + '</tr>';
      }
      out += t + '</tbody></table></div>';
      continue;
    }
    if (RE_ITEM.test(line)) {
      const block = [];
      const first = RE_ITEM.exec(line);
      const indent = first[1].length, ordered = /\d/.test(first[2]);
      // Another item at this indent, of the same kind of list.
      const sibling = (l) => { const m = RE_ITEM.exec(l); return m && m[1].length <= indent + 1 && /\d/.test(m[2]) === ordered; };
      while (i < lines.length) {
        const l = lines[i];
        if (!l.trim()) {
          // A blank line ends the list unless the list goes on after it.
          let k = i + 1;
          while (k < lines.length && !lines[k].trim()) k++;
          if (k < lines.length && (sibling(lines[k]) || new RegExp('^\\s{' + (indent + 2) + ',}').test(lines[k]))) { block.push(''); i = k; continue; }
          break;
        }
        if (block.length && !RE_ITEM.test(l) && !/^\s/.test(l)) {
          if (blockStarts(lines, i)) break;
        }
        if (block.length && RE_ITEM.test(l) && RE_ITEM.exec(l)[1].length <= indent + 1 && !sibling(l)) break;
        if (block.length && RE_ITEM.test(l) && RE_ITEM.exec(l)[1].length < indent) break;
        block.push(l);
        i++;
        if (RE_FENCE.test(l)) {
          // keep fenced code inside an item together
          const f = RE_FENCE.exec(l)[1];
          while (i < lines.length) { const c = lines[i++]; block.push(c); if (c.trim().startsWith(f)) break; }
        }
      }
      out += renderList(block);
      continue;
    }
    const para = [];
    while (i < lines.length && lines[i].trim() && (!para.length || !blockStarts(lines, i))) para.push(lines[i++]);
    out += '<p>' + para.map((l) => inlineMd(l.replace(/^\s+/, ''))).join('<br>') + '</p>';
  }
  return out;
}

function md(src) { return renderBlocks(String(src || '')); }

// Unified diffs and other tool text: escaped, with +/- lines coloured.
function diffHtml(text) {
  text = String(text || '');
  if (!/^(@@ |--- |\+\+\+ )/m.test(text)) return esc(text);
  return text.split('\n').map((l) => {
    if (/^\+(?!\+\+ )/.test(l)) return '<span class="diff-add">' + esc(l) + '</span>';
    if (/^-(?!-- )/.test(l)) return '<span class="diff-del">' + esc(l) + '</span>';
    if (l.startsWith('@@')) return '<span class="diff-hunk">' + esc(l) + '</span>';
    return esc(l) + '\n';
  }).join('');
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (e) {
    const ta = h('textarea', { style: 'position:fixed;opacity:0' });
    ta.value = text;
    document.body.append(ta);
    ta.select();
    let ok = false;
    try { ok = document.execCommand('copy'); } catch (e2) { ok = false; }
    ta.remove();
    return ok;
  }
}

// ---------------------------------------------------------------------------
// Profiles and the per-conversation choices.
const TOOL_NAMES = {
  run_shell: '执行命令', read_file: '读取文件', write_file: '写入文件', edit_file: '修改文件', list_dir: '列出目录',
  search_files: '搜索文件', web_search: '联网搜索', web_fetch: '抓取网页', memory: '记忆', use_skill: '使用技能',
  save_skill: '保存技能', computer_apps: '查看运行中的 App', computer_open: '打开 App', computer_screenshot: '截图',
  computer_ui: '读取界面', computer_click: '点击', computer_type: '输入文字', computer_key: '按键', computer_scroll: '滚动',
};
const CLI_NAMES = { claude: 'Claude Code', codex: 'Codex', agy: 'Antigravity', gemini: 'Gemini' };

function profiles() { return (CFG && CFG.profiles) || []; }
function activeProfile() {
  const ps = profiles();
  return ps.find((p) => p.id === CFG.active) || ps[0] || null;
}
function effectiveProfile() {
  if (profileID) return profiles().find((p) => p.id === profileID) || null;
  return activeProfile();
}
function testedProfiles() { return profiles().filter((p) => p.tested_signature); }
function isCli(p) { return p && p.kind === 'cli'; }
const isLocalBase = (url) => /localhost|127\.0\.0\.1/.test(url || '');
// A model profile that cannot work until a key is filled in.
function missingKey(p) { return !!p && !isCli(p) && !p.api_key && !isLocalBase(p.base_url); }

function toolDisplayName(name) {
  if (TOOL_NAMES[name]) return TOOL_NAMES[name];
  const m = /^mcp__(.+?)__(.+)$/.exec(name || '');
  if (m) return m[1] + ' · ' + m[2];
  return name || '工具';
}

function parseArgs(raw) {
  if (raw && typeof raw === 'object') return raw;
  try { const v = JSON.parse(raw || '{}'); return v && typeof v === 'object' ? v : {}; } catch (e) { return null; }
}

function argSummary(name, raw) {
  const a = parseArgs(raw);
  if (!a) return String(raw || '');
  if (name === 'search_files') return [a.query !== undefined ? '"' + a.query + '"' : '', a.glob || '', a.path || ''].filter(Boolean).join('  ');
  if (name === 'memory') {
    if (a.action === 'delete' || a.action === 'remove' || a.delete) return '删除：' + (a.text || a.delete || '');
    return '记住：' + (a.text || a.content || '');
  }
  if (name === 'read_file' && a.offset) return a.path + '  (第 ' + a.offset + ' 行起)';
  for (const k of ['command', 'path', 'url', 'query', 'text', 'name']) if (typeof a[k] === 'string' && a[k]) return a[k];
  return typeof raw === 'string' ? raw : JSON.stringify(raw);
}

function fmtMs(ms) {
  ms = Number(ms) || 0;
  return ms < 1000 ? ms + 'ms' : (ms / 1000).toFixed(1) + 's';
}

// Status of a stored tool result; older files carry no status.
function inferStatus(msg) {
  if (msg.status === 'ok' || msg.status === 'failed' || msg.status === 'rejected') return msg.status;
  const t = String(msg.content || '');
  if (t.startsWith('用户拒绝')) return 'rejected';
  if (/^(工具执行出错|错误|⚠️)/.test(t) || /^工具 .+ 不可用/.test(t)) return 'failed';
  // The shell's status line ("[退出码 1，用时 0.2s]", "[命令超时…]", …) ends its output.
  if (/\[(退出码 [1-9]|命令超时|命令已被|进程被信号终止)/.test(t)) return 'failed';
  return 'ok';
}

const STATUS_MARK = { ok: '✓', failed: '!', rejected: '⛔' };

// ---------------------------------------------------------------------------
// Message markup. Stored conversations are built as one HTML string; live
// runs reuse the same pieces. Clicks are handled by delegation on the page.
function userHtml(text, images) {
  let h1 = '<div class="msg user"><div>';
  if (images && images.length) {
    h1 += '<div class="imgs">' + images.map((im) => im.url
      ? '<img alt="" src="' + esc(im.url) + '">'
      : '<img alt="" data-att="' + esc(im.att) + '">').join('') + '</div>';
  }
  if (text) h1 += '<div class="bubble">' + esc(text) + '</div>';
  return h1 + '</div></div>';
}

function toolCardHtml(id, name, args, end) {
  const st = end ? end.status : '';
  const path = (name === 'write_file' || name === 'edit_file') ? ((parseArgs(args) || {}).path || '') : '';
  const canPreview = path && looksLikeFile(path) && end && end.status === 'ok';
  return '<div class="tool ' + esc(st) + '" data-tool-id="' + esc(id || '') + '" data-tool-name="' + esc(name || '') + '">' +
    '<div class="toolhead" tabindex="0" role="button"><span class="st">' + (end ? esc(STATUS_MARK[st] || '!') : '<span class="spin"></span>') + '</span>' +
    '<span class="tname">' + esc(toolDisplayName(name)) + '</span>' +
    '<span class="targs">' + esc(argSummary(name, args)) + '</span>' +
    '<span class="tms">' + (end && end.ms !== undefined ? esc(fmtMs(end.ms)) : '') + '</span>' +
    (canPreview ? '<button type="button" class="btn small tool-preview" data-path="' + esc(path) + '">预览</button>' : '') +
    '<span class="chev">›</span></div>' +
    '<div class="toolbody"><pre class="targsfull">' + esc(typeof args === 'string' ? args : JSON.stringify(args)) + '</pre>' +
    '<pre class="tout">' + (end ? diffHtml(end.result) : '') + '</pre></div></div>';
}

function userPartsOf(content) {
  if (typeof content === 'string') return { text: content, images: [] };
  const out = { text: '', images: [] };
  for (const part of content || []) {
    if (part.type === 'text') out.text += (out.text ? '\n' : '') + (part.text || '');
    else if (part.type === 'image_url') {
      const url = (part.image_url && part.image_url.url) || '';
      if (url.startsWith('attachment:')) out.images.push({ att: url.slice(11) });
      else if (url.startsWith('data:image/')) out.images.push({ url });
    }
  }
  return out;
}

function conversationHtml(messages) {
  const results = new Map();
  for (const m of messages) if (m && m.role === 'tool') results.set(m.tool_call_id, m);
  let html = '';
  let botOpen = false;
  const openBot = () => { if (!botOpen) { html += '<div class="msg bot">'; botOpen = true; } };
  const closeBot = () => { if (botOpen) { html += '</div>'; botOpen = false; } };
  for (const m of messages) {
    if (!m || typeof m !== 'object') continue;
    if (m.role === 'user') {
      const u = userPartsOf(m.content);
      if (u.text.startsWith('（以下是上一步工具返回的图片')) continue;
      closeBot();
      html += userHtml(u.text, u.images);
    } else if (m.role === 'assistant') {
      openBot();
      const text = typeof m.content === 'string' ? m.content : userPartsOf(m.content).text;
      if (text && text.trim()) html += '<div class="md">' + md(text) + '</div>';
      for (const c of m.tool_calls || []) {
        const fn = c.function || {};
        const r = results.get(c.id);
        html += toolCardHtml(c.id, fn.name, fn.arguments || '', r ? { status: inferStatus(r), result: r.content } : { status: 'stopped', result: '' });
      }
    }
  }
  closeBot();
  return html;
}

// Stored images are fetched with the token header and shown as object URLs.
const ATTACH_URLS = new Map();
function loadAttachments(root) {
  root.querySelectorAll('img[data-att]').forEach(async (img) => {
    const name = img.getAttribute('data-att');
    img.removeAttribute('data-att');
    try {
      let url = ATTACH_URLS.get(name);
      if (!url) {
        url = URL.createObjectURL(await apiBlob('/api/attachment/' + encodeURIComponent(name)));
        ATTACH_URLS.set(name, url);
      }
      img.src = url;
    } catch (e) {
      img.alt = '图片无法显示：' + e.message;
    }
  });
}

// ---------------------------------------------------------------------------
// The view: #chat holds either the empty view or one conversation box.
let curBox = null;
let loadSeq = 0;

// The chat is "pinned" while the user has left it at the newest output
// (within 120 px of the bottom). Only scrolling changes that: a layout change
// (the preview opening, the window or the composer resizing, messages
// settling their heights) keeps a pinned chat at the bottom, and new output
// below a chat scrolled up shows the "↓ 新内容" marker instead.
let pinned = true;
function distanceToBottom() { return scrollEl.scrollHeight - scrollEl.scrollTop - scrollEl.clientHeight; }
function toBottom() {
  scrollEl.scrollTop = scrollEl.scrollHeight;
  pinned = true;
  $('newMarker').hidden = true;
}
// New output in the conversation on screen: followed when pinned, else the
// marker says that there is more below.
function outputAdded() {
  if (pinned) toBottom();
  else $('newMarker').hidden = false;
}

function watchPinning() {
  // Only a move upwards unpins: a scroll event may arrive after new output
  // has already grown the chat below our own jump to the bottom.
  let lastTop = scrollEl.scrollTop;
  scrollEl.addEventListener('scroll', () => {
    const top = scrollEl.scrollTop;
    if (distanceToBottom() < 120) pinned = true;
    else if (top < lastTop) pinned = false;
    lastTop = top;
    if (pinned) $('newMarker').hidden = true;
  });
  const observer = new ResizeObserver(() => { if (pinned) toBottom(); });
  observer.observe(chatEl);
  observer.observe(scrollEl);
  $('newMarker').addEventListener('click', toBottom);
}
// Messages get their real heights once they come near the screen; follow the
// bottom for a few frames while those heights settle.
function settleBottom() {
  toBottom();
  let frames = 0;
  const box = curBox;
  const step = () => {
    if (curBox !== box) return;
    toBottom();
    if (++frames < 4) requestAnimationFrame(step);
  };
  requestAnimationFrame(step);
}

function greeting() {
  const hr = new Date().getHours();
  if (hr >= 5 && hr <= 10) return '早上好';
  if (hr >= 11 && hr <= 13) return '中午好';
  if (hr >= 14 && hr <= 17) return '下午好';
  return '晚上好';
}

const LOGO = '<svg viewBox="0 0 512 512" aria-hidden="true"><defs><linearGradient id="lg" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#6366F1"/><stop offset="1" stop-color="#06B6D4"/></linearGradient></defs><rect width="512" height="512" rx="112" fill="url(#lg)"/><path d="M136 330C180 250 236 190 256 120C276 190 332 250 376 330Z" fill="#fff" opacity=".95"/><path d="M112 360Q256 420 400 360L380 392Q256 440 132 392Z" fill="#fff"/></svg>';
const SUGGESTIONS = ['看看我的电脑配置和磁盘空间', '找出当前目录下最大的 5 个文件', '搜索今天的科技新闻并总结', '记住：我喜欢简洁的回答'];

function emptyView() {
  const el = h('div', { class: 'empty' });
  el.innerHTML = LOGO;
  el.append(h('h1', { text: greeting() }),
    h('p', { text: '我可以聊天，也可以在你的电脑上执行命令、读写文件、查阅网页来完成任务。' }),
    h('div', { class: 'sugs' }, SUGGESTIONS.map((s) => h('button', { type: 'button', text: s, onclick: () => send(s) }))));
  return el;
}

// Takes the shown conversation off the screen: a running one keeps streaming
// into its box in the off-screen container.
function detachView() {
  const run = VIEW && RUNS.get(VIEW);
  if (run && curBox === run.box) $('offscreen').append(run.box);
  else if (curBox) curBox.remove();
  chatEl.textContent = '';
  curBox = null;
  VIEW = null;
}

function showBox(box) {
  chatEl.textContent = '';
  chatEl.append(box);
  curBox = box;
}

function setTitle(t) { $('convTitle').textContent = t || '新对话'; }

function newChat() {
  loadSeq++;
  detachView();
  SID = null;
  workdir = null; profileID = null; proxyChoice = null;
  computerConfirm = !(CFG && CFG.agent && CFG.agent.computer_confirm_default === false);
  chatEl.append(emptyView());
  setTitle('新对话');
  renderAll();
  if (innerWidth <= 760) $('app').classList.add('side-hidden');
  inputEl.focus();
}

function applySession(s) {
  SID = s.id;
  workdir = s.workdir ?? null;
  profileID = s.profile_id ?? null;
  proxyChoice = s.proxy_choice ?? null;
  computerConfirm = s.computer_confirm !== false;
  setTitle(s.title);
}

async function openSession(id) {
  if (innerWidth <= 760) $('app').classList.add('side-hidden');
  const running = [...RUNS.values()].find((r) => r.sid === id);
  if (running) {
    if (VIEW === running.key) return;
    loadSeq++;
    detachView();
    VIEW = running.key;
    SID = id;
    workdir = running.workdir; profileID = running.profileID; proxyChoice = running.proxyChoice; computerConfirm = running.computerConfirm;
    setTitle(running.title);
    showBox(running.box);
    toBottom();
    takeParked(id);
    renderAll();
    return;
  }
  const seq = ++loadSeq;
  let s;
  try {
    s = await api('/api/sessions/' + encodeURIComponent(id));
  } catch (e) {
    if (seq === loadSeq) toast(e.message);
    return;
  }
  if (seq !== loadSeq) return;
  // A run may have started for it meanwhile (another tab cannot, this page can).
  if ([...RUNS.values()].some((r) => r.sid === id)) return openSession(id);
  detachView();
  applySession(s);
  const box = h('div', { class: 'conv' });
  box.innerHTML = conversationHtml(Array.isArray(s.messages) ? s.messages : []);
  loadAttachments(box);
  showBox(box);
  settleBottom();
  takeParked(id);
  renderAll();
}

function takeParked(id) {
  if (parkedDrafts[id]) {
    inputEl.value = (inputEl.value ? inputEl.value + '\n' : '') + parkedDrafts[id];
    delete parkedDrafts[id];
    autoGrow();
  }
}

// ---------------------------------------------------------------------------
// Sidebar.
async function loadSessions() {
  try {
    const list = await api('/api/sessions');
    SESSIONS = Array.isArray(list) ? list : [];
  } catch (e) {
    toast(e.message);
  }
  renderSessions();
}

function runOf(sid) { return [...RUNS.values()].find((r) => r.sid === sid); }

function renderSessions() {
  const el = $('sessionList');
  // Removing a focused rename field makes it lose the focus; that is no end of the edit.
  sessionsRedrawing = true;
  el.textContent = '';
  sessionsRedrawing = false;
  if (!SESSIONS.length) { el.append(h('div', { class: 'side-empty', text: '暂无历史对话' })); return; }
  const frag = document.createDocumentFragment();
  for (const s of SESSIONS) {
    const run = runOf(s.id);
    const row = h('div', { class: 'srow' + (s.id === SID ? ' active' : ''), 'data-sid': s.id, tabindex: '0', role: 'button', onclick: () => openSession(s.id),
      onkeydown: (e) => { if ((e.key === 'Enter' || e.key === ' ') && e.target === e.currentTarget) { e.preventDefault(); openSession(s.id); } } },
      RENAMING && RENAMING.id === s.id ? renameField(s) : h('span', { class: 'stitle', text: s.title || '新对话', title: s.title || '' }),
      run && run.waiting ? h('span', { class: 'dot', title: '等待你确认' }) : null,
      run ? h('span', { class: 'spin', title: '运行中' }) : null,
      h('span', { class: 'sacts' },
        h('button', { type: 'button', class: 'rename', title: '重命名', 'aria-label': '重命名对话', text: '改名', onclick: (e) => { e.stopPropagation(); startRename(s.id); } }),
        h('button', { type: 'button', class: 'retitle', title: '根据对话生成标题', text: '标题', onclick: (e) => { e.stopPropagation(); retitleOne(s.id, e.currentTarget); } }),
        h('button', { type: 'button', class: 'del', title: '删除对话', 'aria-label': '删除对话', text: '✕', onclick: (e) => { e.stopPropagation(); deleteSession(s.id); } })));
    frag.append(row);
  }
  el.append(frag);
  const field = el.querySelector('.srename');
  if (field && document.activeElement !== field) { field.focus(); field.setSelectionRange(field.value.length, field.value.length); }
}

// Renaming by hand: the row's title becomes a field; Enter or leaving it
// saves, Escape keeps the old title. The list may be drawn again meanwhile
// (a run ends), so the typed text lives in RENAMING, not in the field.
let RENAMING = null;  // {id, text} while a row's title is being edited
let sessionsRedrawing = false;

function startRename(id) {
  const s = SESSIONS.find((x) => x.id === id);
  if (!s) return;
  RENAMING = { id, text: s.title || '' };
  renderSessions();
  const field = $('sessionList').querySelector('.srename');
  if (field) field.select();
}

function renameField(s) {
  const field = h('input', { class: 'field srename', type: 'text', 'aria-label': '对话标题', maxlength: '40' });
  field.value = RENAMING.text;
  field.addEventListener('input', () => { if (RENAMING) RENAMING.text = field.value; });
  field.addEventListener('click', (e) => e.stopPropagation());
  field.addEventListener('dblclick', (e) => e.stopPropagation());
  field.addEventListener('keydown', (e) => {
    e.stopPropagation();
    if (e.isComposing) return;
    if (e.key === 'Enter') { e.preventDefault(); finishRename(true, true); }
    else if (e.key === 'Escape') { e.preventDefault(); finishRename(false, true); }
  });
  field.addEventListener('blur', () => { if (!sessionsRedrawing) finishRename(true, false); });
  return field;
}

// byKey: ended with Enter or Escape, so the focus goes back to the row.
async function finishRename(save, byKey) {
  const r = RENAMING;
  if (!r) return;
  RENAMING = null;
  const s = SESSIONS.find((x) => x.id === r.id);
  const text = r.text.trim();
  if (save && s && text && text !== (s.title || '')) {
    try {
      const answer = await api('/api/session_title', { session_id: r.id, title: text });
      s.title = answer.title;
      if (SID === r.id) setTitle(answer.title);
      const run = runOf(r.id);
      if (run) run.title = answer.title;
      toast('标题已保存');
    } catch (e) {
      toast(e.message);
    }
  }
  renderSessions();
  const row = $('sessionList').querySelector('.srow[data-sid="' + r.id + '"]');
  if (byKey && row && !DIALOGS.length) row.focus();
}

async function deleteSession(id) {
  if (runOf(id)) { toast('这个对话正在运行，请先等它完成或停止'); return; }
  const s = SESSIONS.find((x) => x.id === id);
  if (!await confirmBox('删除「' + ((s && s.title) || '新对话') + '」？删除后无法恢复。', '删除', true)) return;
  try {
    await api('/api/sessions/' + encodeURIComponent(id), undefined, 'DELETE');
  } catch (e) { toast(e.message); return; }
  if (SID === id) newChat();
  loadSessions();
}

async function retitleOne(id, btn) {
  const old = btn.textContent;
  btn.textContent = '生成中…';
  btn.parentElement.classList.add('busy');
  try {
    const r = await api('/api/session_title', { session_id: id });
    if (SID === id) setTitle(r.title);
    toast('标题已保存');
  } catch (e) {
    toast(e.message);
  }
  btn.textContent = old;
  btn.parentElement.classList.remove('busy');
  loadSessions();
}

async function retitleAll() {
  const btn = $('titleAllBtn'), prog = $('titleAllProgress');
  const ids = SESSIONS.map((s) => s.id);
  if (!ids.length) { toast('暂无历史对话'); return; }
  if (!await confirmBox('重新生成全部 ' + ids.length + ' 个对话的标题？手动改过的标题也会被替换。', '重新生成')) return;
  btn.disabled = true;
  let saved = 0, skipped = 0, failed = 0;
  for (let i = 0; i < ids.length; i++) {
    prog.textContent = (i + 1) + '/' + ids.length;
    try {
      const r = await api('/api/session_title', { session_id: ids[i] });
      saved++;
      if (SID === ids[i]) setTitle(r.title);
    } catch (e) {
      if (e.status === 409) skipped++; else failed++;
    }
  }
  prog.textContent = '';
  btn.disabled = false;
  toast('已整理 ' + saved + ' 个，跳过 ' + skipped + ' 个，失败 ' + failed + ' 个');
  loadSessions();
}

// ---------------------------------------------------------------------------
// Per-conversation options row and the vision hint.
function globalRouteLabel() {
  const p = (CFG && CFG.proxy) || {};
  if (p.mode === 'system') return '系统代理';
  if (p.mode === 'custom') return '自定义代理';
  if (p.mode === 'node') {
    const n = (p.nodes || []).find((x) => x.id === p.node);
    return n ? (n.name || n.server) : '代理节点';
  }
  return '直连';
}

function usableNodes() { return ((CFG && CFG.proxy && CFG.proxy.nodes) || []).filter((n) => n.server && n.port); }

function proxyChoiceLabel(choice) {
  if (choice === null || choice === undefined) return '全局 · ' + globalRouteLabel();
  if (choice === 'none') return '直连';
  if (choice === 'system') return '系统代理';
  if (choice === 'custom' && CFG.proxy && CFG.proxy.url) return '自定义代理';
  if (typeof choice === 'string' && choice.startsWith('node:')) {
    const n = usableNodes().find((x) => 'node:' + x.id === choice);
    if (n) return n.name || (n.server + ':' + n.port);
  }
  return null;
}

function profileLabel(p) { return p.name + ' · ' + (isCli(p) ? (CLI_NAMES[p.cli] || p.cli || '命令行') : p.model) + ' · ' + (p.vision ? '能看图' : '不能看图') + (missingKey(p) ? ' · 未填写 Key' : ''); }

function shownRunning() { return !!(VIEW && RUNS.get(VIEW)); }

function renderOptions() {
  const row = $('optsRow');
  row.textContent = '';
  if (!CFG) return;
  const disabled = shownRunning() || optsSaving;

  const wdLabel = workdir || '默认工作目录';
  const wd = h('button', { type: 'button', class: 'opt', id: 'optWorkdir', title: '对话工作目录：' + (workdir || (CFG.agent && CFG.agent.workdir) || ''), disabled, text: '📁 ' + wdLabel });
  wd.addEventListener('click', () => popMenu(wd, [
    { text: '选择文件夹…', action: pickConvFolder },
    { text: '使用全局默认目录', action: () => setConvOption('/api/workdir', 'workdir', null) },
  ]));
  row.append(wd);

  const sel = h('select', { id: 'optModel', disabled, title: '这个对话使用的模型', 'aria-label': '这个对话使用的模型' });
  const act = activeProfile();
  sel.append(h('option', { value: '', text: act ? '默认 · ' + act.name + ' · ' + (isCli(act) ? (CLI_NAMES[act.cli] || act.cli) : act.model) + (missingKey(act) ? ' · 未填写 Key' : '') : '跟随全局默认模型' }));
  const tested = testedProfiles();
  for (const p of tested) sel.append(h('option', { value: p.id, text: profileLabel(p) }));
  if (profileID && !tested.some((p) => p.id === profileID)) {
    const p = profiles().find((x) => x.id === profileID);
    sel.append(h('option', { value: profileID, text: (p ? p.name + ' · ' : '') + '所选模型需重新测试' }));
  }
  if (!tested.length) sel.append(h('option', { value: '__none', disabled: true, text: '暂无已测试模型' }));
  sel.value = profileID || '';
  sel.addEventListener('change', () => setConvOption('/api/session_model', 'profile_id', sel.value || null));
  row.append(sel);

  // Proxy: a button labelled with the current choice and a menu of choices.
  const choices = [[null, '全局 · ' + globalRouteLabel()], ['none', '直连'], ['system', '系统代理']];
  if (CFG.proxy && CFG.proxy.url) choices.push(['custom', '自定义代理']);
  for (const n of usableNodes()) choices.push(['node:' + n.id, n.name || (n.server + ':' + n.port)]);
  const shown = proxyChoiceLabel(proxyChoice);
  const px = h('button', { type: 'button', class: 'opt', id: 'optProxy', disabled, title: '这个对话的网络线路', text: '🌐 代理 · ' + (shown === null ? '代理设置不可用' : shown) });
  px.addEventListener('click', () => popMenu(px, choices.map(([value, text]) => ({
    text: (value === proxyChoice ? '✓ ' : '') + text, action: () => setConvOption('/api/session_proxy', 'proxy_choice', value),
  }))));
  row.append(px);

  if (CFG.agent && CFG.agent.computer_use) {
    const cb = h('input', { type: 'checkbox', checked: computerConfirm, disabled });
    const lab = h('label', { class: 'opt', id: 'optComputer' }, cb, h('span', { text: '电脑操作确认：' + (computerConfirm ? '开' : '关') }));
    cb.addEventListener('change', async () => {
      const v = cb.checked;
      if (!SID) { computerConfirm = v; renderOptions(); return; }
      await setConvOption('/api/session_computer_confirm', 'computer_confirm', v);
    });
    row.append(lab);
  }
  renderVisionHint();
}

const OPT_STATE = { workdir: (v) => { workdir = v; }, profile_id: (v) => { profileID = v; }, proxy_choice: (v) => { proxyChoice = v; }, computer_confirm: (v) => { computerConfirm = v; } };

async function setConvOption(route, key, value) {
  if (shownRunning()) return;
  optsSaving = true;
  renderOptions();
  const sid = SID;
  try {
    const r = await api(route, { session_id: sid, [key]: value }, 'PUT');
    if (SID === sid) OPT_STATE[key](key in r ? r[key] : value);
  } catch (e) {
    toast(e.message);
  }
  optsSaving = false;
  renderOptions();
}

async function pickConvFolder() {
  try {
    const r = await api('/api/pick_folder', { start: workdir || (CFG.agent && CFG.agent.workdir) || '' });
    const path = r.path || r.workdir;
    if (path) await setConvOption('/api/workdir', 'workdir', path);
  } catch (e) {
    if (e.status === 501) workdirDialog(); else toast(e.message);
  }
}

function workdirDialog() {
  let d;
  const field = h('input', { class: 'field', placeholder: '岚舟运行设备上的文件夹路径', 'aria-label': '对话工作目录' });
  field.value = workdir || '';
  const err = h('div', { class: 'note err' });
  const save = async (value) => {
    err.textContent = '';
    try {
      const r = await api('/api/workdir', { session_id: SID, workdir: value }, 'PUT');
      workdir = 'workdir' in r ? r.workdir : value;
      closeDialog(d);
      renderOptions();
    } catch (e) {
      err.textContent = e.message;
    }
  };
  field.addEventListener('keydown', (e) => { if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); save(field.value.trim() || null); } });
  const box = h('div', { class: 'dialog', role: 'dialog' },
    h('h3', { text: '对话工作目录' }), field, err,
    h('div', { class: 'dbtns' },
      h('button', { class: 'btn', type: 'button', text: '使用全局默认目录', onclick: () => save(null) }),
      h('button', { class: 'btn', type: 'button', text: '取消', onclick: () => closeDialog(d) }),
      h('button', { class: 'btn primary', type: 'button', text: '保存', onclick: () => save(field.value.trim() || null) })));
  d = openDialog('workdir', box, { onEscape: () => closeDialog(d) });
  setTimeout(() => field.focus(), 0);
}

function renderVisionHint() {
  const el = $('visionHint');
  el.textContent = '';
  const p = effectiveProfile();
  if (!CFG || !CFG.agent || !CFG.agent.computer_use || !p || p.vision) { el.hidden = true; return; }
  el.hidden = false;
  el.append(h('span', { text: '「' + p.name + '」不能看图：电脑操作的截图会换成界面元素和文字识别，图标、图片类目标可能找不准' }));
  const v = testedProfiles().find((x) => x.vision && !isCli(x));
  if (v && !shownRunning()) {
    el.append(h('button', { type: 'button', class: 'btn small', text: '换成「' + v.name + '」', onclick: () => setConvOption('/api/session_model', 'profile_id', v.id) }));
  }
}

function renderAll() {
  renderOptions();
  renderQueue();
  renderSendBtn();
  renderSessions();
  renderUpdateBar();
}

// ---------------------------------------------------------------------------
// Runs: one record per open chat stream. Its box holds its message nodes,
// on screen or in the off-screen container.
function newBot(run) {
  const el = h('div', { class: 'msg bot' });
  const thinking = h('div', { class: 'thinking' }, h('span', { class: 'spin' }), ' 思考中…');
  el.append(thinking);
  run.box.append(el);
  run.bot = { el, thinking, seg: null, reason: null, tools: new Map(), content: false };
  return run.bot;
}

function botContent(run) {
  const b = run.bot;
  if (b.thinking) { b.thinking.remove(); b.thinking = null; }
  b.content = true;
  return b;
}

// Markdown of streaming text is re-rendered at most once per frame.
const DIRTY = new Set();
let rafPending = false;
function markDirty(seg) {
  DIRTY.add(seg);
  if (!rafPending) { rafPending = true; requestAnimationFrame(flushDirty); }
}
function flushDirty() {
  rafPending = false;
  let shown = false;
  for (const seg of DIRTY) {
    if (curBox && curBox.contains(seg.el)) shown = true;
    seg.el.innerHTML = md(seg.text);
    if (seg.live) {
      const last = seg.el.lastElementChild;
      const host = last && /^(P|LI|H\d)$/.test(last.tagName) ? last : seg.el;
      host.append(h('span', { class: 'cursor' }));
    }
  }
  DIRTY.clear();
  if (shown) outputAdded();
}

// The reasoning block of a step is complete: its text is filled in once.
function endReason(b) {
  if (!b.reason) return;
  b.reason.body.textContent = b.reason.text;
  b.reason = null;
}

function textSeg(run) {
  const b = botContent(run);
  if (!b.seg) {
    b.seg = { el: h('div', { class: 'md' }), text: '', live: true };
    b.el.append(b.seg.el);
  }
  return b.seg;
}

function endSeg(seg) {
  if (!seg) return;
  seg.live = false;
  markDirty(seg);
}

function addLine(run, cls, text) {
  botContent(run).el.append(h('div', { class: cls, text }));
  if (run.key === VIEW) outputAdded();
}

function handleEvent(run, type, d) {
  const onScreen = run.key === VIEW;
  switch (type) {
    case 'session': {
      const isNew = !run.sid;
      run.sid = d.id;
      run.title = d.title || run.title;
      run.workdir = d.workdir ?? null;
      run.profileID = d.profile_id ?? null;
      run.proxyChoice = d.proxy_choice ?? null;
      run.computerConfirm = d.computer_confirm !== false;
      if (onScreen) {
        SID = d.id;
        workdir = run.workdir; profileID = run.profileID; proxyChoice = run.proxyChoice; computerConfirm = run.computerConfirm;
        setTitle(run.title);
      }
      if (isNew) loadSessions(); else renderSessions();
      break;
    }
    case 'reasoning': {
      const b = botContent(run);
      if (!b.reason) {
        const det = h('details', { class: 'reason' }, h('summary'), h('div', { class: 'rtext' }));
        b.reason = { el: det, text: '', chars: 0, sum: det.firstChild, body: det.lastChild };
        b.el.append(det);
      }
      const piece = String(d || '');
      b.reason.text += piece;
      b.reason.chars += [...piece].length;
      b.reason.sum.textContent = '💭 思考过程 · ' + b.reason.chars + ' 字';
      if (b.reason.el.open) b.reason.body.textContent = b.reason.text;
      break;
    }
    case 'delta': {
      const seg = textSeg(run);
      const b = run.bot;
      if (b.reason) { b.reason.el.open = false; endReason(b); }
      seg.text += String(d || '');
      markDirty(seg);
      break;
    }
    case 'text_replace': {
      const b = botContent(run);
      const seg = b.seg || textSeg(run);
      seg.text = String(d || '');
      markDirty(seg);
      break;
    }
    case 'tool_start': {
      const b = botContent(run);
      endSeg(b.seg);
      b.seg = null;
      endReason(b);
      const wrap = h('div');
      wrap.innerHTML = toolCardHtml(d.id, d.name, d.args, null);
      const card = wrap.firstChild;
      b.el.append(card);
      b.tools.set(d.id, { card, name: d.name, args: d.args, live: false, ended: false });
      if (onScreen) outputAdded();
      break;
    }
    case 'tool_output': {
      const t = run.bot.tools.get(d.id);
      if (!t) break;
      if (!t.live) { t.live = true; t.card.classList.add('open'); }
      const out = t.card.querySelector('.tout');
      out.append(String(d.text || ''));
      out.scrollTop = out.scrollHeight;
      if (onScreen) outputAdded();
      break;
    }
    case 'tool_end': {
      const t = run.bot.tools.get(d.id);
      if (!t) break;
      t.ended = true;
      const status = d.status || 'failed';
      t.card.classList.add(status);
      t.card.querySelector('.st').textContent = STATUS_MARK[status] || '!';
      t.card.querySelector('.tms').textContent = fmtMs(d.ms);
      t.card.querySelector('.tout').innerHTML = diffHtml(d.result);
      if (t.live) t.card.classList.remove('open');
      if (status === 'ok' && (t.name === 'write_file' || t.name === 'edit_file')) {
        const path = (parseArgs(t.args) || {}).path || '';
        if (path && looksLikeFile(path)) {
          t.card.querySelector('.chev').before(h('button', { type: 'button', class: 'btn small tool-preview', 'data-path': path, text: '预览' }));
          if (onScreen && previewKind(path) === 'markdown') openPreview(path, run.sid);
        }
      }
      break;
    }
    case 'notice':
      addLine(run, 'info', 'ℹ️ ' + d);
      break;
    case 'user_inject': {
      const ids = new Set(d.ids || []);
      run.queue = run.queue.filter((q) => !ids.has(q.id));
      finishBot(run);
      const wrap = h('div');
      wrap.innerHTML = userHtml(String(d.text || ''), []);
      run.box.append(wrap.firstChild);
      newBot(run);
      if (onScreen) { renderQueue(); toBottom(); }
      break;
    }
    case 'approval':
      addApproval(run, d);
      run.waiting = true;
      renderSessions();
      if (!onScreen) toast('「' + (run.title || '新对话') + '」需要你确认，点侧栏里的橙点查看');
      break;
    case 'error':
      addLine(run, 'warn', '⚠️ ' + d);
      if (/^HTTP 401[：:]/.test(String(d))) keyHint(run);
      run.finished = true;
      break;
    case 'stopped':
      addLine(run, 'warn', '⚠️ 已停止');
      break;
    case 'done':
      run.finished = true;
      break;
    default:
      break;
  }
}

// Ends the bot message in progress: spinners go, unfinished tool cards show ⏹.
// The service refused the key: name the profile and offer its settings.
function keyHint(run) {
  const p = profiles().find((x) => x.id === (run.profileID || (CFG && CFG.active)));
  if (!p || isCli(p)) return;
  run.bot.el.append(h('div', { class: 'keyhint' }, h('span', { text: '请检查「' + p.name + '」的 API Key' }),
    h('button', { type: 'button', class: 'btn small', text: '打开设置', onclick: () => openSettings(p.id) })));
}

function finishBot(run) {
  const b = run.bot;
  if (!b) return;
  endSeg(b.seg);
  endReason(b);
  if (b.thinking) { b.thinking.remove(); b.thinking = null; }
  for (const t of b.tools.values()) {
    if (!t.ended) { t.card.querySelector('.st').textContent = '⏹'; t.card.classList.remove('open'); }
  }
  if (!b.content && !b.el.childElementCount) b.el.remove();
  b.el.querySelectorAll('.approval .btns').forEach((btns) => {
    if (!btns.closest('.approval').querySelector('.note')) {
      btns.replaceWith(h('div', { class: 'note muted', text: '（运行已结束）' }));
    }
  });
  b.seg = null;
}

async function startRun(text, pics) {
  const run = {
    key: 'r' + (++runSeq), sid: SID, title: SID ? $('convTitle').textContent : (text.slice(0, 40) || '图片'),
    workdir, profileID, proxyChoice, computerConfirm, box: null, ctrl: new AbortController(),
    waiting: false, queue: [], bot: null, finished: false,
  };
  if (!curBox) { chatEl.textContent = ''; showBox(h('div', { class: 'conv' })); }
  run.box = curBox;
  RUNS.set(run.key, run);
  VIEW = run.key;
  const wrap = h('div');
  wrap.innerHTML = userHtml(text, pics.map((p) => ({ url: p.url })));
  run.box.append(wrap.firstChild);
  newBot(run);
  toBottom();
  renderAll();
  const images = pics.map((p) => ({ mime: p.mime, data: p.data }));
  const body = run.sid ? { session_id: run.sid, text, images }
    : { workdir, profile_id: profileID, proxy_choice: proxyChoice, computer_confirm: computerConfirm, text, images };
  let failure = null, answered = false;
  try {
    const res = await request('/api/chat', body, 'POST', 'response', run.ctrl.signal);
    answered = true;
    const reader = res.body.getReader();
    const dec = new TextDecoder();
    let buf = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      buf += dec.decode(value, { stream: true });
      let cut;
      while ((cut = buf.search(/\r?\n\r?\n/)) >= 0) {
        const rec = buf.slice(0, cut);
        buf = buf.slice(cut).replace(/^\r?\n\r?\n/, '');
        for (const line of rec.split(/\r?\n/)) {
          if (!line.startsWith('data: ')) continue;
          let ev;
          try { ev = JSON.parse(line.slice(6)); } catch (e) { continue; }
          if (ev && typeof ev.type === 'string') handleEvent(run, ev.type, ev.data);
        }
      }
      if (run.finished) break;
    }
    if (run.finished) reader.cancel().catch(() => {});
  } catch (e) {
    failure = e;
  }
  if (failure && !run.finished) {
    if (failure.name === 'AbortError') addLine(run, 'warn', '⚠️ 已停止');
    else addLine(run, 'warn', '⚠️ ' + failure.message);
  }
  // Refused before the stream began (a folder that is gone, a model that
  // needs testing): nothing was sent, so the message goes back to the input
  // to be sent again once the cause is mended.
  if (failure && !answered && failure.name !== 'AbortError') keepRefused(run, text, pics);
  endRun(run);
}

function keepRefused(run, text, pics) {
  if (run.key !== VIEW) return;
  inputEl.value = [text, inputEl.value].filter(Boolean).join('\n');
  autoGrow();
  if (!PICS.length && pics.length) { PICS = pics; renderPics(); }
}

function endRun(run) {
  if (!RUNS.has(run.key)) return;
  const b = run.bot;
  const empty = b && !b.content;
  finishBot(run);
  if (empty) {
    if (!b.el.isConnected) run.box.append(b.el);
    b.el.append(h('div', { class: 'warn', text: '⚠️ 模型没有返回内容' }));
  }
  clearTimeout(run.stopTimer);
  RUNS.delete(run.key);
  const texts = run.queue.map((q) => q.text);
  if (run.key === VIEW) {
    VIEW = null;
    if (texts.length) {
      inputEl.value = [...texts, inputEl.value].filter(Boolean).join('\n');
      autoGrow();
    }
  } else {
    run.box.remove();
    if (run.sid && texts.length) parkedDrafts[run.sid] = [...texts, parkedDrafts[run.sid]].filter(Boolean).join('\n');
    toast('「' + (run.title || '新对话') + '」已完成');
  }
  renderAll();
  loadSessions();
  refreshUpdate();
}

function stopRun(run) {
  if (run.stopping) return;
  run.stopping = true;
  if (run.sid) api('/api/stop', { session_id: run.sid }).catch(() => {});
  run.stopTimer = setTimeout(() => { if (RUNS.has(run.key)) run.ctrl.abort(); }, run.sid ? 4000 : 500);
  renderSendBtn();
}

// ---------------------------------------------------------------------------
// Approval cards.
function kindName(kind) {
  if (kind === 'shell') return '执行命令';
  if (kind === 'write') return '修改文件';
  if (String(kind).startsWith('mcp:')) return '此 MCP 服务';
  if (String(kind).startsWith('computer:')) return '对此 App 的操作';
  return '此类操作';
}

function addApproval(run, d) {
  const b = botContent(run);
  endSeg(b.seg);
  b.seg = null;
  const kind = String(d.kind || '');
  const kn = kindName(kind);
  const reason = h('input', { class: 'field', placeholder: '（可选）拒绝理由或修改意见，会告诉智能体', 'aria-label': '拒绝理由或修改意见' });
  const btns = h('div', { class: 'btns' });
  const card = h('div', { class: 'approval', 'data-approval-id': d.id },
    h('div', null, '⚠️ 智能体请求', h('b', { text: visibleControls(d.title || '') }), '：'),
    h('pre', { html: diffHtml(visibleControls(d.detail || '')) }),
    reason, btns);
  const decide = (ok, always, persist, note) => {
    const why = reason.value.trim();
    btns.replaceWith(h('div', { class: 'note', text: ok ? note : '⛔ 已拒绝：' + why }));
    reason.remove();
    run.waiting = false;
    renderSessions();
    api('/api/approve', { id: d.id, ok, always, persist, reason: ok ? '' : why })
      .catch((e) => toast(e.message));
    if (persist) setTimeout(reloadConfig, 300);
  };
  btns.append(h('button', { type: 'button', class: 'btn primary', text: '允许', onclick: () => decide(true, false, false, '✅ 已允许') }));
  btns.append(h('button', { type: 'button', class: 'btn', text: '本会话都允许' + kn, onclick: () => decide(true, true, false, '✅ 已允许（本会话不再询问' + kn + '）') }));
  if (kind.startsWith('computer:')) btns.append(h('button', { type: 'button', class: 'btn', text: '始终允许此 App', onclick: () => decide(true, true, true, '✅ 已设为始终允许（可在 设置 → 智能体 中撤销）') }));
  if (kind.startsWith('mcp:')) btns.append(h('button', { type: 'button', class: 'btn', text: '始终允许此 MCP 服务', onclick: () => decide(true, true, true, '✅ 已设为始终允许（可在 设置 → 智能体 中撤销）') }));
  btns.append(h('button', { type: 'button', class: 'btn danger', text: '拒绝', onclick: () => decide(false, false, false) }));
  reason.addEventListener('keydown', (e) => { if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); decide(false, false, false); } });
  b.el.append(card);
  if (run.key === VIEW) outputAdded();
}

// ---------------------------------------------------------------------------
// Queue of messages typed while the shown conversation runs.
function renderQueue() {
  const el = $('queue');
  el.textContent = '';
  const run = VIEW && RUNS.get(VIEW);
  if (!run) return;
  for (const q of run.queue) {
    el.append(h('div', { class: 'qitem', 'data-qid': q.id },
      h('span', { text: q.now ? '⚡' : '🕒' }),
      h('span', { class: 'qtext', text: q.text }),
      q.now ? h('span', { class: 'qnow', text: '下一步发送' })
        : h('button', { type: 'button', class: 'btn small', text: '立即发送', onclick: () => queueNow(run, q) }),
      h('button', { type: 'button', class: 'btn small', text: '✕', title: '取消', onclick: () => queueCancel(run, q) })));
  }
}

function enqueue(run, text) {
  if (!run.sid) { toast('对话还在创建，请稍后再发'); return; }
  inputEl.value = '';
  autoGrow();
  renderSendBtn();
  // One request at a time per run: two messages typed quickly must reach
  // the queue in the order they were typed, whatever the connections do.
  run.enqueued = (run.enqueued || Promise.resolve()).then(() => sendToQueue(run, text));
  return run.enqueued;
}

async function sendToQueue(run, text) {
  try {
    const r = await api('/api/queue', { session_id: run.sid, text, now: false });
    if (!RUNS.has(run.key)) {
      // The run ended while the request travelled: the text goes back.
      inputEl.value = [inputEl.value, text].filter(Boolean).join('\n');
    } else {
      run.queue.push({ id: r.id, text, now: false });
    }
  } catch (e) {
    inputEl.value = [text, inputEl.value].filter(Boolean).join('\n');
    if (e.status !== 409) toast(e.message);
  }
  autoGrow();
  renderQueue();
  renderSendBtn();
}

async function queueNow(run, q) {
  try {
    await api('/api/queue/now', { session_id: run.sid, id: q.id });
    q.now = true;
  } catch (e) {
    toast(e.message);
  }
  renderQueue();
}

async function queueCancel(run, q) {
  try {
    await api('/api/queue/cancel', { session_id: run.sid, id: q.id });
    run.queue = run.queue.filter((x) => x !== q);
    inputEl.value = [inputEl.value, q.text].filter(Boolean).join('\n');
    autoGrow();
  } catch (e) {
    toast('这条消息已经发给模型了');
  }
  renderQueue();
  renderSendBtn();
}

// ---------------------------------------------------------------------------
// Sending.
function send(textArg) {
  if (DIALOGS.length) return;
  const run = VIEW && RUNS.get(VIEW);
  const text = (textArg !== undefined ? textArg : inputEl.value).trim();
  if (run) {
    if (PICS.length) { toast('任务进行中只能排队文字，图片请等这一轮结束后再发'); return; }
    if (text) enqueue(run, text);
    return;
  }
  if (!text && !PICS.length) return;
  const pics = PICS;
  PICS = [];
  if (textArg === undefined) inputEl.value = '';
  autoGrow();
  renderPics();
  startRun(text, pics);
}

function renderSendBtn() {
  const btn = $('sendBtn');
  const run = VIEW && RUNS.get(VIEW);
  const stop = run && !inputEl.value.trim();
  btn.classList.toggle('stop', !!stop);
  btn.textContent = stop ? '■' : '↑';
  btn.title = stop ? '停止' : (run ? '排队发送' : '发送');
  btn.setAttribute('aria-label', btn.title);
  btn.disabled = !!(stop && run.stopping);
}

function autoGrow() {
  inputEl.style.height = 'auto';
  inputEl.style.height = Math.min(inputEl.scrollHeight, 220) + 'px';
}

// ---------------------------------------------------------------------------
// Images: button, paste, drag and drop.
const IMAGE_TYPES = ['image/png', 'image/jpeg', 'image/gif', 'image/webp'];

function renderPics() {
  const el = $('pics');
  el.textContent = '';
  PICS.forEach((p, i) => el.append(h('div', { class: 'pic' },
    h('img', { src: p.url, alt: '' }),
    h('button', { type: 'button', text: '✕', title: '移除', onclick: () => { PICS.splice(i, 1); renderPics(); } }))));
}

function readAsDataUrl(blob) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(r.result);
    r.onerror = () => reject(r.error);
    r.readAsDataURL(blob);
  });
}

async function prepareImage(file) {
  const url = URL.createObjectURL(file);
  const img = new Image();
  try {
    await new Promise((resolve, reject) => { img.onload = resolve; img.onerror = reject; img.src = url; });
  } catch (e) {
    URL.revokeObjectURL(url);
    throw new Error('unreadable');
  }
  const w = img.naturalWidth, hh = img.naturalHeight;
  if (!w || !hh) { URL.revokeObjectURL(url); throw new Error('unreadable'); }
  const long = Math.max(w, hh);
  if (long > 2000 || file.size > 1.5 * 1024 * 1024 || !IMAGE_TYPES.includes(file.type)) {
    const scale = Math.min(1, 2000 / long);
    const c = document.createElement('canvas');
    c.width = Math.max(1, Math.round(w * scale));
    c.height = Math.max(1, Math.round(hh * scale));
    const ctx = c.getContext('2d');
    ctx.fillStyle = '#fff';
    ctx.fillRect(0, 0, c.width, c.height);
    ctx.drawImage(img, 0, 0, c.width, c.height);
    const dataUrl = c.toDataURL('image/jpeg', 0.88);
    URL.revokeObjectURL(url);
    return { mime: 'image/jpeg', data: dataUrl.slice(dataUrl.indexOf(',') + 1), url: dataUrl };
  }
  const dataUrl = await readAsDataUrl(file);
  return { mime: file.type, data: dataUrl.slice(dataUrl.indexOf(',') + 1), url };
}

// Pictures go only to a model that sees them; otherwise the user is told why.
function visionOrSay() {
  const p = effectiveProfile();
  if (p && p.vision) return true;
  toast('当前模型「' + (p ? p.name : '') + '」没有开启「能看图」：请在 设置 → 模型 里开启，或换一个能看图的模型');
  return false;
}

async function addImages(files) {
  files = [...files].filter((f) => f && (f.type || '').startsWith('image/') || (f && !f.type));
  if (!files.length) return;
  if (!visionOrSay()) return;
  for (const f of files) {
    // Pastes and drops can overlap while an earlier image is still decoding, so
    // a slot is held from the check until the image is in.
    if (PICS.length + PICS_PENDING >= 4) { toast('一次最多附加 4 张图片'); break; }
    PICS_PENDING++;
    try {
      PICS.push(await prepareImage(f));
    } catch (e) {
      toast('这张图片读不出来');
    } finally {
      PICS_PENDING--;
    }
    renderPics();
  }
}

// ---------------------------------------------------------------------------
// Preview pane.
let PV = null; // {path, sid, url}: url is the object URL of the shown bytes

// The pane forgets what it showed, releasing the bytes of a PDF or image.
function dropPreviewBytes() {
  if (PV && PV.url) URL.revokeObjectURL(PV.url);
}

async function openPreview(path, sid) {
  dropPreviewBytes();
  PV = { path, sid: sid === undefined ? SID : sid };
  const pane = $('preview');
  pane.hidden = false;
  $('resizer').hidden = false;
  $('pvName').textContent = path.split(/[\\/]/).pop() || path;
  $('pvName').title = path;
  const body = $('pvBody');
  body.className = '';
  body.textContent = '';
  body.append(h('div', { class: 'muted' }, h('span', { class: 'spin' }), ' 读取中…'));
  const mine = PV;
  try {
    const r = await api('/api/file', { session_id: PV.sid, path });
    if (PV !== mine) return;
    $('pvName').textContent = r.name || path;
    $('pvName').title = r.path || path;
    body.textContent = '';
    if (r.kind === 'markdown') {
      body.className = 'md';
      body.innerHTML = md(r.text || '');
    } else if (r.kind === 'text') {
      body.append(h('pre', { class: 'plain', text: r.text || '' }));
    } else if (r.kind === 'pdf' || r.kind === 'image') {
      const blob = await apiBlob('/api/file/raw', { session_id: mine.sid, path });
      if (PV !== mine) return;
      const url = mine.url = URL.createObjectURL(blob);
      if (r.kind === 'pdf') { body.className = 'frame'; body.append(h('iframe', { src: url, title: r.name || path })); }
      else body.append(h('img', { src: url, alt: r.name || '' }));
    } else {
      body.append(h('p', { class: 'muted', text: '这种文件无法在这里预览，可以用默认应用打开。' }),
        h('button', { type: 'button', class: 'btn', text: '用默认应用打开', onclick: openPreviewExternally }));
    }
  } catch (e) {
    if (PV !== mine) return;
    body.className = '';
    body.textContent = '';
    body.append(h('div', { class: 'warn', text: '⚠️ 无法预览：' + e.message }));
  }
}

async function openPreviewExternally() {
  if (!PV) return;
  try { await api('/api/file/open', { session_id: PV.sid, path: PV.path }); } catch (e) { toast(e.message); }
}

function closePreview() {
  dropPreviewBytes();
  PV = null;
  $('preview').hidden = true;
  $('resizer').hidden = true;
  $('pvBody').textContent = '';
}

function setupResizer() {
  const rz = $('resizer');
  rz.addEventListener('pointerdown', (e) => {
    e.preventDefault();
    rz.setPointerCapture(e.pointerId);
    rz.classList.add('drag');
    const move = (ev) => {
      const w = Math.max(300, Math.min(innerWidth * 0.75, innerWidth - ev.clientX));
      document.documentElement.style.setProperty('--preview-w', w + 'px');
    };
    const up = () => { rz.classList.remove('drag'); rz.removeEventListener('pointermove', move); rz.removeEventListener('pointerup', up); };
    rz.addEventListener('pointermove', move);
    rz.addEventListener('pointerup', up);
  });
}

// ---------------------------------------------------------------------------
// Updates and the restart wait page.
async function refreshUpdate() {
  try { UPD = await api('/api/update/status'); } catch (e) { UPD = null; }
  renderUpdateBar();
}

function renderUpdateBar() {
  const bar = $('updateBar');
  if (!UPD || !UPD.pending) { bar.hidden = true; return; }
  bar.hidden = false;
  const running = Number(UPD.running) || 0;
  const busy = running > 0 || RUNS.size > 0;
  $('updateText').textContent = busy
    ? '🌿 新版本 ' + UPD.pending + ' 已下载：还有 ' + Math.max(running, 1) + ' 个任务在进行，任务结束并空闲 3 分钟后自动重启完成更新'
    : '🌿 新版本 ' + UPD.pending + ' 已下载，空闲 3 分钟后自动重启完成更新';
}

async function restartForUpdate() {
  const running = (UPD && Number(UPD.running)) || 0;
  const q = running > 0 ? '还有 ' + running + ' 个任务在进行，立即重启会中断它们。确定现在更新？' : '岚舟会重启以完成更新，确定现在更新？';
  if (!await confirmBox(q)) return;
  try {
    const r = await api('/api/update/restart', {});
    restartPage('正在更新到 ' + (r.version || UPD.pending));
  } catch (e) {
    toast(e.message);
  }
}

function fullPage(...kids) {
  document.querySelectorAll('.overlay').forEach((o) => o.remove());
  DIALOGS.length = 0;
  const el = h('div', { class: 'fullpage' }, h('div', null, ...kids));
  document.body.append(el);
  return el;
}

function restartPage(title, extra) {
  const note = h('p', { class: 'muted', text: '岚舟正在重启…' });
  fullPage(h('h2', { text: title }), extra ? h('p', { class: 'warn', text: extra }) : null, note);
  const started = Date.now();
  let failedOnce = false;
  const tick = async () => {
    let ok = false;
    try {
      const r = await fetch('/manifest.webmanifest', { cache: 'no-store' });
      ok = r.ok;
    } catch (e) { ok = false; }
    if (!ok) failedOnce = true;
    if (ok && (failedOnce || Date.now() - started > 3000)) { location.reload(); return; }
    if (Date.now() - started > 30000) { note.textContent = '岚舟没有自动重启，请手动重新打开。'; return; }
    setTimeout(tick, 500);
  };
  setTimeout(tick, 500);
}

// ---------------------------------------------------------------------------
// Functions the desktop shell calls.
async function reloadConfig() {
  try {
    CFG = await api('/api/config');
  } catch (e) {
    toast(e.message);
    return;
  }
  renderOptions();
}

// ---------------------------------------------------------------------------
// Wiring.
function onGlobalKey(e) {
  if (e.key === 'Escape') {
    if (document.querySelector('.menu')) { closeMenus(); return; }
    const top = DIALOGS[DIALOGS.length - 1];
    if (!top) return;
    if (top.kind === 'confirm') { e.preventDefault(); top.onEscape && top.onEscape(); return; }
    for (const kind of ['reset', 'workdir', 'settings']) {
      const d = findDialog(kind);
      if (d) { e.preventDefault(); d.onEscape && d.onEscape(); return; }
    }
  } else if (e.key === 'Enter' && !e.isComposing) {
    const top = DIALOGS[DIALOGS.length - 1];
    if (top && top.kind === 'confirm') { e.preventDefault(); top.onEnter && top.onEnter(); }
  }
}

function wire() {
  document.addEventListener('keydown', onGlobalKey, true);
  document.addEventListener('keydown', trapFocus);
  // Enter or Space on a focused tool-card header or file reference acts as a click.
  document.addEventListener('keydown', (e) => {
    if ((e.key !== 'Enter' && e.key !== ' ') || e.isComposing) return;
    const t = e.target;
    if (t.classList && (t.classList.contains('toolhead') || t.classList.contains('fileref'))) { e.preventDefault(); t.click(); }
  });
  watchPinning();
  $('newChatBtn').addEventListener('click', () => newChat());
  $('titleAllBtn').addEventListener('click', retitleAll);
  // Double-clicking a title renames it; the first click may have drawn the list anew.
  $('sessionList').addEventListener('dblclick', (e) => {
    const t = e.target.closest('.stitle');
    if (t) startRename(t.closest('.srow').dataset.sid);
  });
  $('sideToggle').addEventListener('click', () => $('app').classList.toggle('side-hidden'));
  $('scrim').addEventListener('click', () => $('app').classList.add('side-hidden'));
  $('settingsBtn').addEventListener('click', () => openSettings());
  $('updateBtn').addEventListener('click', restartForUpdate);
  $('attachBtn').addEventListener('click', () => { if (visionOrSay()) $('fileInput').click(); });
  $('fileInput').addEventListener('change', (e) => { addImages(e.target.files); e.target.value = ''; });
  $('pvClose').addEventListener('click', closePreview);
  $('pvReload').addEventListener('click', () => PV && openPreview(PV.path, PV.sid));
  $('pvOpen').addEventListener('click', openPreviewExternally);
  $('sendBtn').addEventListener('click', () => {
    const run = VIEW && RUNS.get(VIEW);
    if (run && !inputEl.value.trim() && !PICS.length) stopRun(run);
    else send();
  });
  inputEl.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing && e.keyCode !== 229) {
      e.preventDefault();
      send();
    }
  });
  inputEl.addEventListener('input', () => { autoGrow(); renderSendBtn(); });
  inputEl.addEventListener('paste', (e) => {
    const files = [...(e.clipboardData && e.clipboardData.files || [])].filter((f) => f.type.startsWith('image/'));
    if (files.length) { e.preventDefault(); addImages(files); }
  });
  const main = $('main'), ib = $('inputBox');
  main.addEventListener('dragover', (e) => {
    if (e.dataTransfer && [...e.dataTransfer.types].includes('Files')) { e.preventDefault(); ib.classList.add('drag'); }
  });
  main.addEventListener('dragleave', (e) => { if (!main.contains(e.relatedTarget)) ib.classList.remove('drag'); });
  main.addEventListener('drop', (e) => {
    ib.classList.remove('drag');
    if (e.dataTransfer && e.dataTransfer.files.length) { e.preventDefault(); addImages(e.dataTransfer.files); }
  });
  // Delegated clicks inside conversations and the preview.
  document.addEventListener('click', async (e) => {
    const copy = e.target.closest('.copy-code');
    if (copy) {
      const code = copy.closest('.codeblock').querySelector('pre').textContent;
      toast(await copyText(code) ? '已复制' : '复制失败');
      return;
    }
    const pbtn = e.target.closest('.tool-preview');
    if (pbtn) { e.stopPropagation(); openPreview(pbtn.getAttribute('data-path'), sidOfNode(pbtn)); return; }
    const ref = e.target.closest('code.fileref');
    if (ref) { openPreview(ref.getAttribute('data-path'), sidOfNode(ref)); return; }
    const head = e.target.closest('.toolhead');
    if (head) head.parentElement.classList.toggle('open');
  });
  document.addEventListener('toggle', (e) => {
    const det = e.target;
    if (det.classList && det.classList.contains('reason') && det.open) {
      for (const run of RUNS.values()) {
        if (run.bot && run.bot.reason && run.bot.reason.el === det) det.lastChild.textContent = run.bot.reason.text;
      }
    }
  }, true);
  setupResizer();
  // Below 760 px the sidebar slides over the content, so it starts hidden.
  let narrow = innerWidth <= 760;
  if (narrow) $('app').classList.add('side-hidden');
  addEventListener('resize', () => {
    const now = innerWidth <= 760;
    if (now && !narrow) $('app').classList.add('side-hidden');
    narrow = now;
  });
}

function sidOfNode(node) {
  if (node.closest('#pvBody')) return PV ? PV.sid : SID;
  for (const run of RUNS.values()) if (run.box.contains(node)) return run.sid;
  return SID;
}

async function start() {
  wire();
  try {
    CFG = await api('/api/config');
  } catch (e) {
    document.body.textContent = '';
    fullPage(h('h2', { text: '无法连接服务：' + e.message }));
    return;
  }
  newChat();
  loadSessions();
  refreshUpdate().then(() => {
    if (UPD && UPD.just_updated) toast('岚舟已更新到 ' + UPD.just_updated);
    if (UPD && UPD.update_failed) toast(UPD.update_failed);
  });
  setInterval(refreshUpdate, 60000);
  inputEl.focus();
  const p = activeProfile();
  if (missingKey(p)) {
    openSettings();
    toast('先填写 API Key 吧');
  }
}

