// The launcher page's behaviour: renders every launcher state into the views, turns clicks and
// edits into launcher commands, follows the progress events, polls the game server and the web
// service, and draws the player's skin. It reaches the launcher only through the script bridge
// (window.__VELTRIN__, see docs/bridge.md) and keeps everything in page variables.
'use strict';

// ---------------------------------------------------------------- page state

const DEFAULT_PACK = 'TerraFirmaGreg-Modern';
const DEFAULT_MC = '1.20.1';
const DEFAULT_VERSION = '1.0.9';
// The web service's production base address; every launcher state names the configured one.
const BUILTIN_SITE = 'https://veltrin.example';

let STATE = {};
let PLAY_BUSY = '';
let FILTER = 'Все';
let autoPlayTried = false;
let loginBusy = false;
let serverTimer = null;
let serverMiss = 0;
// The server address the card shows: its last answer stands until a new one comes for it.
let serverAddress = '';
let siteDotTimer = null;
// Only the answer to the newest mods request is shown: typing sends one request per keystroke
// and their answers may arrive in any order.
let modsRequest = 0;
// An install or update is under way (see renderFoot); `launching`: its launch steps have begun.
let installing = false;
let launching = false;
// A line that waits for the network (the event says `network`) and gets no progress for STALL_MS
// receives nothing: it says so, in place of the speed it may end with and of the word of a line
// that catches up after a restart (see watchStall).
const SPEED_TAIL = / · \d+(?:\.\d)? (?:МБ|КБ|Б)\/с$/;
const CATCH_UP_TAIL = / · повтор…$/;
const STALL_MS = 5000;
let stallTimer = null;
// The memory slider holds a value from a launcher state (until then, the page's own default,
// which must never be saved over the player's choice).
let ramShown = false;

// Skin look-ups (see skinOf).
let lookToken = 0;
let skinRefreshAt = 0;
let skinRefreshSig = '';
// A refused skin upload's text: look-ups and refreshes leave the skin line to it until the player
// chooses a file again or the account goes.
let skinRefusal = '';
// A refused setting's text in the progress line, until a save succeeds (see saveSetting).
let settingRefusal = '';
// The news view shows the feed's first NEWS_SHOWN items; `newsShown` is the markup it holds, so
// a state whose feed did not change renders nothing.
const NEWS_SHOWN = 100;
let newsShown = null;
const SKIN_RETRY_MS = [2000, 5000, 12000, 25000];

const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------- bridge and commands

function bridge() {
  const b = window.__VELTRIN__;
  return b && typeof b === 'object' ? b : null;
}

function currentWindow() {
  const b = bridge();
  if (!b || !b.window || typeof b.window.getCurrent !== 'function') return null;
  try {
    return b.window.getCurrent() || null;
  } catch {
    return null;
  }
}

function storedNick() {
  try {
    return window.localStorage.getItem('nick') || '';
  } catch {
    return '';
  }
}

// What every call answers when the page is opened without the launcher around it.
function previewRecord() {
  return {
    ok: true,
    news: 'Превью оболочки. Скачивание и запуск работают в собранном exe.',
    pack_name: DEFAULT_PACK,
    minecraft_version: DEFAULT_MC,
    pack_version: '0.13.10',
    ram_gb: 8,
    min_ram: 4,
    max_ram: 16,
    username: storedNick(),
    ready: false,
    mods: [],
  };
}

const ROUTES = {
  '/api/state': ['state', () => ({})],
  '/api/settings': ['settings', (b) => ({ payload: b })],
  '/api/play': ['play', () => ({})],
  '/api/reinstall': ['reinstall', () => ({})],
  '/api/open-data': ['open_data', () => ({})],
  '/api/clear-files': ['clear_files', () => ({})],
  '/api/mods': ['mods', (b, q) => ({ q })],
  '/api/window': ['window_action', (b) => ({ action: b.action || '' })],
  '/api/server': ['server_status', () => ({})],
  '/api/site-link': ['site_link', () => ({})],
  '/api/login': ['account_login', (b) => ({ nick: b.nick || '', password: b.password || '' })],
  '/api/logout': ['account_logout', () => ({})],
  '/api/upload-skin': [
    'account_upload_skin',
    (b) => ({ filename: b.filename || 'skin.png', dataBase64: b.data_base64 || '' }),
  ],
  '/api/open-site': ['open_site', (b) => ({ url: b.url || '' })],
};

// Maps a request path of the page onto a launcher command and calls it.
async function api(path, opts) {
  const options = opts || {};
  const body = options.body ? JSON.parse(options.body) : {};
  const text = String(path);
  const route = text.split('?')[0];
  const at = text.indexOf('q=');
  const q = at >= 0 ? decodeURIComponent(text.slice(at + 2)) : '';
  const entry = Object.prototype.hasOwnProperty.call(ROUTES, route) ? ROUTES[route] : null;
  if (!entry) throw new Error('Нет команды');
  const b = bridge();
  if (!b || !b.core || typeof b.core.invoke !== 'function') return previewRecord();
  const [command, args] = entry;
  return b.core.invoke(command, args(body && typeof body === 'object' ? body : {}, q));
}

function post(path, body) {
  return api(path, { method: 'POST', body: JSON.stringify(body || {}) });
}

function errText(error, fallback) {
  if (typeof error === 'string' && error !== '') return error;
  if (error && typeof error === 'object' && error.message) return String(error.message);
  return fallback;
}

// ---------------------------------------------------------------- small helpers

function esc(value) {
  return String(value == null ? '' : value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function percentEscape(ch) {
  return Array.from(new TextEncoder().encode(ch))
    .map((b) => '%' + b.toString(16).toUpperCase().padStart(2, '0'))
    .join('');
}

// Pack pictures: a local "assets/" path or an https address, else the default banner.
function safeImage(value) {
  const raw = String(value == null ? '' : value).trim();
  if (/^assets\/[A-Za-z0-9._/-]+$/.test(raw) && !raw.includes('..')) return raw;
  try {
    const url = new URL(raw);
    if (url.protocol === 'https:') return url.href.replace(/['"()\\\s]/g, percentEscape);
  } catch {
    // not an absolute address
  }
  return 'assets/banner.jpg';
}

function size(bytes) {
  const n = typeof bytes === 'number' && Number.isFinite(bytes) ? bytes : 0;
  if (n < 1024) return n + ' Б';
  if (n < 1048576) return Math.max(1, Math.round(n / 1024)) + ' КБ';
  const mb = n / 1048576;
  return (mb >= 10 ? mb.toFixed(0) : mb.toFixed(1)) + ' МБ';
}

// A count with its noun in the right Russian form: forms are for 1, 2 and 5 ("мод", "мода",
// "модов"); 11 to 14 take the third whatever their last digit.
function plural(n, forms) {
  const abs = Math.abs(Math.trunc(Number(n) || 0));
  const tens = abs % 100;
  const units = abs % 10;
  const form = tens >= 11 && tens <= 14 ? forms[2] : units === 1 ? forms[0] : units >= 2 && units <= 4 ? forms[1] : forms[2];
  return n + ' ' + form;
}

function uuidOf(name) {
  const text = String(name == null ? '' : name);
  if (!text) return '—';
  let hex = '';
  for (let i = 0; i < text.length; i++) hex += text.charCodeAt(i).toString(16);
  hex = hex.padEnd(32, '0').slice(0, 32);
  return [hex.slice(0, 8), hex.slice(8, 12), hex.slice(12, 16), hex.slice(16, 20), hex.slice(20)].join('-');
}

function num(value, fallback) {
  const n = Number(value);
  return value !== null && value !== '' && value !== false && Number.isFinite(n) && n !== 0 ? n : fallback;
}

function setText(id, text) {
  const el = $(id);
  if (el) el.textContent = text;
}

// Footer texts never wrap: a long one ends in "…" and shows whole on hover.
function setLine(id, text) {
  const el = $(id);
  if (!el) return;
  el.textContent = text;
  el.title = text;
}

function focused(el) {
  return el && document.activeElement === el;
}

// ---------------------------------------------------------------- views

function show(tab) {
  document.querySelectorAll('.main .view').forEach((v) => v.classList.remove('on'));
  document.querySelectorAll('.sidebar [data-tab]').forEach((b) => b.classList.toggle('on', b.dataset.tab === tab));
  const section = $('tab-' + tab);
  if (section) section.classList.add('on');
  if (tab === 'mods') loadMods();
}

function setStatusLine(text) {
  const online = $('online');
  online.className = 'status off';
  online.innerHTML = '<span class="dot"></span>' + esc(text);
}

// One part of the page rendered from a state. A part that fails is reported and leaves what it
// showed before, and every other part is still rendered: one odd value never holds back the rest.
function renderPart(render, d) {
  try {
    render(d);
  } catch (error) {
    queueMicrotask(() => {
      throw error;
    });
  }
}

function renderHead(d) {
  const pack = d.pack_name || DEFAULT_PACK;
  setText('pack-title', pack);
  setText('launcher-version', 'Версия ' + (d.launcher_version || DEFAULT_VERSION));
  $('hero').style.backgroundImage = 'url("' + safeImage(d.image) + '")';
  ['mod-pack', 'mod-pack-2', 'settings-pack', 'profile-pack'].forEach((id) => setText(id, pack));
  setText('pack-sub', d.news || 'Мир на хардкорной технической сборке ' + pack + '.');
}

function renderVersions(d) {
  const mc = d.minecraft_version || DEFAULT_MC;
  setText('chip-mc', mc);
  setText('mod-ver', d.pack_version || '');
  setText('mod-mc', 'Minecraft ' + mc);
}

// Every state polls the server at once; the card keeps its last answer for the same address (host
// and port) until that poll answers, and starts afresh only when the address changed.
function renderServerLine(d) {
  const host = d.server_ip && d.server_ip !== 'CHANGE_ME' ? String(d.server_ip) : '';
  const address = host ? host + ':' + String(d.server_port == null ? '' : d.server_port) : '';
  $('server-line').hidden = !address;
  $('ping-chip').hidden = !address;
  if (!address || address !== serverAddress) {
    serverAddress = address;
    serverMiss = 0;
    setText('players', '');
    setText('ping', '—');
    setStatusLine(address ? 'Недоступен' : 'Нет сервера');
  }
  if (address) refreshServer();
  else clearTimeout(serverTimer);
}

function renderModsState(d) {
  setText('mod-state', d.ready ? 'Файлы сборки готовы' : 'Сборка не\u00a0установлена');
  setText(
    'mod-state-sub',
    d.ready ? 'Установлена версия ' + (d.installed_version || d.pack_version || '') : 'Нажми «Играть» на\u00a0главной',
  );
}

function renderMemory(d) {
  const min = num(d.min_ram, 4);
  const total = num(d.total_ram, 0);
  const max = Math.max(num(d.max_ram, 16), total);
  const ram = Math.min(Math.max(num(d.ram_gb, 8), min), max);
  const slider = $('ram');
  slider.min = String(min);
  slider.max = String(max);
  slider.value = String(ram);
  setText('ram-label', ram * 1024 + ' МБ');
  setText('ram-min', min * 1024 + ' МБ');
  setText('ram-max', max * 1024 + ' МБ');
  setText('ram-pct', Math.round(((ram - min) * 100) / Math.max(max - min, 1)) + '%');
  setText('ram-hint', total > 0 ? 'В компьютере ' + total + ' ГБ' : 'Выделяется игровому клиенту');
  ramShown = true;
}

function renderJava(d) {
  const jvm = $('jvm-args');
  if (!focused(jvm)) jvm.value = d.jvm_args || '';
  const pick = $('java-pick');
  if (!focused(pick)) {
    const choices = (Array.isArray(d.java_choices) ? d.java_choices : []).map((c) => (c && typeof c === 'object' ? c : {}));
    // A chosen Java the list does not hold (another path to a listed runtime, or one found no
    // longer) stays shown as chosen.
    const chosen = d.java_path || '';
    if (chosen && !choices.some((c) => c.path === chosen)) choices.push({ path: chosen });
    pick.innerHTML =
      '<option value="">Авто</option>' +
      choices
        .map((c) => '<option value="' + esc(c.path) + '" title="' + esc(c.path) + '">' + esc(c.label || c.path) + '</option>')
        .join('');
    pick.value = chosen;
    pick.title = chosen;
  }
}

function renderSwitches(d) {
  $('tog-full').checked = Boolean(d.fullscreen);
  $('tog-auto').checked = Boolean(d.auto_play);
  $('tog-min').checked = Boolean(d.minimize_on_play);
  $('tog-join').checked = Boolean(d.auto_join);
  const nick = $('nick');
  if (!focused(nick)) nick.value = d.username || '';
}

function renderAccount(d) {
  const logged = Boolean(d.logged_in);
  const unreadable = Boolean(d.auth_unreadable);
  const notice = typeof d.auth_notice === 'string' ? d.auth_notice : d.auth_notice ? String(d.auth_notice) : '';
  const expired = !logged && notice.trim() !== '';
  const card = $('open-profile');
  card.classList.remove('signed', 'expired', 'out');
  card.classList.add(logged ? 'signed' : expired || unreadable ? 'expired' : 'out');
  const caption = card.querySelector('.account-cap');
  if (logged) {
    setText('nick-mini', d.username || 'Игрок');
    caption.textContent = 'Личный кабинет';
    setText('auth-state', 'Вход выполнен');
  } else if (unreadable || expired) {
    setText('nick-mini', 'Войти снова');
    caption.textContent = 'Сессия';
    setText('auth-state', notice || 'Войти снова');
  } else {
    setText('nick-mini', 'Игрок');
    caption.textContent = 'Личный кабинет';
    setText('auth-state', notice || 'Нет входа');
  }
  $('tab-profile').classList.toggle('filled', logged);
  if (d.site_url) $('site-link').setAttribute('href', String(d.site_url).replace(/\/$/, '') + '/register.php');
}

function renderSkin(d) {
  if (d.logged_in && d.username) {
    skinOf(d.username);
    setText('uuid', d.uuid || uuidOf(d.username));
  } else {
    // Signed out: every pending look-up, retry and refresh ends here, so none draws a face.
    ++lookToken;
    skinRefusal = '';
    showSteveBody();
    setText('skin-status', 'Скин Steve');
    setText('uuid', '—');
  }
}

function applyState(data) {
  STATE = data && typeof data === 'object' ? data : {};
  const d = STATE;
  [
    renderHead,
    renderNews,
    renderVersions,
    renderCatalog,
    renderServerLine,
    setPlayButton,
    renderFoot,
    renderModsState,
    renderMemory,
    renderJava,
    renderSwitches,
    renderAccount,
    renderSkin,
    maybeAutoPlay,
  ].forEach((render) => renderPart(render, d));
}

function renderCatalog(data) {
  const d = data || {};
  const packs = Array.isArray(d.packs) ? d.packs.map((p) => (p && typeof p === 'object' ? p : {})) : [];
  const categories = ['Все'];
  packs.forEach((p) => {
    if (p.category != null && p.category !== '' && !categories.includes(String(p.category))) {
      categories.push(String(p.category));
    }
  });
  if (!categories.includes(FILTER)) FILTER = 'Все';
  $('filters').innerHTML = categories
    .map(
      (c) =>
        '<button type="button" class="filter' + (c === FILTER ? ' on' : '') + '" data-filter="' + esc(c) + '">' +
        esc(c) + '</button>',
    )
    .join('');
  const shown = FILTER === 'Все' ? packs : packs.filter((p) => p.category != null && String(p.category) === FILTER);
  const many = shown.length > 3;
  $('cards-prev').hidden = !many;
  $('cards-next').hidden = !many;
  $('cards').innerHTML = shown.length
    ? shown
        .map((p) => {
          const chosen = p.id != null && p.id === d.pack_id;
          return (
            '<button type="button" class="card' + (chosen ? ' on' : '') + '" data-pack="' + esc(p.id) + '">' +
            '<span class="thumb" style="background-image:url(&quot;' + esc(safeImage(p.image)) + '&quot;)">' +
            (chosen ? '<span class="tag">Выбрано</span>' : '') + '</span>' +
            '<b>' + esc(p.name) + '</b><small>' + esc(p.minecraft_version) + '</small></button>'
          );
        })
        .join('')
    : '<p class="lead">В этом фильтре сборок нет.</p>';
}

// A news item is whatever the web service published: only its own members that are texts are
// read ("changes": its entries that are texts), so no value of another kind reaches the markup.
function ownText(obj, key) {
  if (!obj || typeof obj !== 'object' || !Object.prototype.hasOwnProperty.call(obj, key)) return '';
  const value = obj[key];
  return typeof value === 'string' ? value : '';
}

function ownTexts(obj, key) {
  if (!obj || typeof obj !== 'object' || !Object.prototype.hasOwnProperty.call(obj, key)) return [];
  const list = obj[key];
  return Array.isArray(list) ? list.filter((c) => typeof c === 'string' && c !== '') : [];
}

// The feed's first NEWS_SHOWN items in feed order (the launcher's states carry no more than
// those). The markup is set only when it differs from what the view holds: a feed laid out again
// on each state would hold up the window.
function renderNews(data) {
  const items = Array.isArray(data.news_items) ? data.news_items : [];
  const feed = $('news-feed');
  if (!items.length) {
    if (newsShown !== '') feed.innerHTML = '';
    newsShown = '';
    setText('news-body', data.news_error || '');
    return;
  }
  setText('news-body', '');
  const markup = items
    .slice(0, NEWS_SHOWN)
    .map((it) => {
      const version = ownText(it, 'version');
      const text = ownText(it, 'text');
      const changes = ownTexts(it, 'changes');
      return (
        '<article class="news-item">' +
        '<small class="news-date">' + esc(ownText(it, 'date')) + (version ? ' <b class="ver">' + esc(version) + '</b>' : '') +
        '</small>' +
        '<b class="news-title">' + esc(ownText(it, 'title')) + '</b>' +
        (changes.length ? '<ul>' + changes.map((c) => '<li>' + esc(c) + '</li>').join('') + '</ul>' : '') +
        (text ? '<p>' + esc(text) + '</p>' : '') +
        '</article>'
      );
    })
    .join('');
  if (markup === newsShown) return;
  feed.innerHTML = markup;
  newsShown = markup;
}

// `query` is the search the list answers: no entry for a search says so, not that the pack is
// missing.
function renderMods(data, query) {
  const d = data && typeof data === 'object' ? data : {};
  const total = d.total || 0;
  setText('mod-count', String(total));
  setText('mod-total', plural(total, ['мод', 'мода', 'модов']));
  setText('mod-size', size(d.bytes || 0));
  const mods = Array.isArray(d.mods) ? d.mods : [];
  $('mod-list').innerHTML = mods.length
    ? mods
        .map((raw) => {
          const m = raw && typeof raw === 'object' ? raw : {};
          return (
            '<div class="mod"><span class="mod-ico">▣</span><div class="mod-text">' +
            '<b>' + esc(m.name) + '</b> <span class="ver">' + (m.version ? 'v' + esc(m.version) : '') + '</span>' +
            '<p>' + (m.description ? esc(m.description) : 'Файл сборки') + '</p>' +
            '<p>' + (m.author ? 'Автор: ' + esc(m.author) : '—') + '</p></div>' +
            '<div class="mod-file">' + esc(m.file) + '<br><b>' + esc(size(m.bytes)) + '</b></div></div>'
          );
        })
        .join('')
    : query
      ? '<p class="lead">По запросу «' + esc(query) + '» модов не найдено.</p>'
      : '<p class="lead">Моды появятся после установки сборки.</p>';
}

function loadMods() {
  const request = ++modsRequest;
  $('mod-list').innerHTML = '<p class="lead">Читаю список модов…</p>';
  const q = $('mod-search').value;
  return api('/api/mods?q=' + encodeURIComponent(q)).then(
    (data) => {
      if (request === modsRequest) renderMods(data, q);
    },
    () => {
      if (request === modsRequest) renderMods({}, '');
    },
  );
}

// ---------------------------------------------------------------- settings, play and progress

// A refusal's text stays in the progress line until a later save succeeds; then the line is
// emptied, unless something else was shown there since.
function saveSetting(values) {
  return post('/api/settings', values).then(
    (answer) => {
      if (settingRefusal && $('progress-text').textContent === settingRefusal) setLine('progress-text', '');
      settingRefusal = '';
      return answer;
    },
    (error) => {
      settingRefusal = errText(error, '');
      setLine('progress-text', settingRefusal);
      return {};
    },
  );
}

function applyAnswer(answer) {
  if (answer && answer.state) applyState(answer.state);
}

function playLabel(d) {
  if (d.ready) return '▶ Играть';
  if (d.pack_update) return '▶ Обновить';
  if (d.installed_version) return '▶ Восстановить';
  return '▶ Загрузить';
}

function packTitle(d) {
  if (d.pack_checking) return 'Проверка обновлений…';
  if (d.ready) return 'Обновлений не требуется';
  if (d.pack_update) return 'Есть обновление сборки';
  if (d.installed_version) return 'Сборку нужно восстановить';
  return 'Нужно скачать сборку';
}

// The footer's left side: the pack's state, or what the running install is doing.
function renderFoot(d) {
  const title = $('foot-title');
  const cube = $('pack-cube');
  cube.classList.remove('ok', 'warn', 'bad');
  cube.classList.add(d.ready ? 'ok' : d.installed_version ? 'warn' : 'bad');
  // Once the launch steps run, the footer waits for the state that says the pack is ready.
  if (installing && !(launching && d.ready)) {
    setLine('foot-title', PLAY_BUSY === 'update' ? 'Обновление сборки…' : 'Установка сборки…');
    title.className = '';
    setLine('foot-sub', '');
    return;
  }
  setLine('foot-title', packTitle(d));
  title.className = d.ready && !d.pack_checking ? 'ok' : '';
  setLine('foot-sub', d.pack_update ? (d.pack_version || '') + ' (билд ' + (d.pack_build || 1) + ')' : '');
}

function setPlayButton(data) {
  const d = data || STATE;
  const btn = $('btn-play');
  if (d.game_running || PLAY_BUSY === 'playing') {
    btn.classList.add('busy');
    btn.disabled = true;
    btn.textContent = 'Игра запущена';
  } else if (PLAY_BUSY) {
    btn.classList.add('busy');
    btn.disabled = true;
    btn.textContent = PLAY_BUSY === 'update' ? 'Обновление' : 'Загрузка';
  } else {
    btn.classList.remove('busy');
    btn.disabled = false;
    btn.textContent = playLabel(d);
  }
}

function maybeAutoPlay(d) {
  if (autoPlayTried || !d.auto_play || !d.logged_in || !d.ready || d.game_running || PLAY_BUSY) return;
  autoPlayTried = true;
  const btn = $('btn-play');
  if (!btn.disabled) btn.click();
}

function setBar(percent) {
  $('bar').style.width = percent + '%';
}

// The footer names the install from the press of the button until the game runs, the job
// ends or fails, or the launch steps have begun and the state says the pack is ready; otherwise
// it keeps what it shows (a pack update notice waits there for a state).
function setInstalling(on) {
  if (on === installing) return;
  installing = on;
  launching = false;
  renderFoot(STATE);
}

// While work is under way the bar moves even when its figure does not (a step that reports no
// progress, such as unpacking Java or running the Forge installer).
function setWorking(on) {
  $('bar').parentElement.classList.toggle('working', on);
}

// Arms the stall watch for the progress line just shown: should the same line of a download
// still stand STALL_MS later, it names the wait for the server (in place of its speed). Work on
// the machine (unpacking, copying, an installer) shows its own line and is never watched.
function watchStall(shown, network) {
  clearTimeout(stallTimer);
  stallTimer = null;
  if (!network || !shown) return;
  stallTimer = setTimeout(() => {
    stallTimer = null;
    if ($('progress-text').textContent === shown) setLine('progress-text', shown.replace(SPEED_TAIL, '').replace(CATCH_UP_TAIL, '') + ' · жду ответа сервера…');
  }, STALL_MS);
}

function onProgress(p) {
  const ev = p && typeof p === 'object' ? p : {};
  const text = ev.text == null ? '' : String(ev.text);
  if (ev.value === 0 && text !== '') {
    PLAY_BUSY = '';
    setPlayButton(STATE);
    setInstalling(false);
    setBar(0);
    setWorking(false);
    setLine('progress-text', text);
    watchStall('', false);
    return;
  }
  const playing = text === 'Игра запущена';
  const done = !playing && (text === '' || ev.value >= ev.max);
  if (playing) {
    PLAY_BUSY = 'playing';
    STATE.game_running = true;
    setPlayButton(STATE);
  } else if (done) {
    PLAY_BUSY = '';
    setPlayButton(STATE);
  }
  const value = Number(ev.value) || 0;
  const max = Math.max(Number(ev.max) || 0, 1);
  if (done || playing) setInstalling(false);
  // 98 and above are the launch steps after the install.
  if (installing && !launching && value >= 98) {
    launching = true;
    renderFoot(STATE);
  }
  setBar(done || playing ? 0 : Math.round((value * 100) / max));
  setWorking(!done && !playing);
  const shown = playing ? 'Игра запущена' : done ? '' : text;
  setLine('progress-text', shown);
  watchStall(shown, ev.network === true && !done && !playing);
}

function onPackUpdate(p) {
  if (!p || p.available !== true || PLAY_BUSY) return;
  setLine('foot-title', 'Есть обновление сборки');
  setLine('foot-sub', (p.version || '') + ' (билд ' + (p.build || 1) + ')');
}

function onLauncherUpdate(p) {
  const ev = p && typeof p === 'object' ? p : {};
  setLine('progress-text', ev.text || '');
  setBar(ev.done ? 0 : typeof ev.percent === 'number' ? ev.percent : 0);
}

async function onPlay() {
  if (!STATE.logged_in) {
    show('profile');
    setText('auth-state', 'Сначала войди в аккаунт с сайта');
    return;
  }
  if (ramShown) await saveSetting({ ram_gb: Number($('ram').value) });
  if (!STATE.ready) {
    PLAY_BUSY = STATE.installed_version ? 'update' : 'download';
    setPlayButton(STATE);
    setInstalling(true);
  }
  setLine('progress-text', 'Подготовка к запуску…');
  setWorking(true);
  try {
    await post('/api/play');
  } catch (error) {
    PLAY_BUSY = '';
    setPlayButton(STATE);
    setInstalling(false);
    setWorking(false);
    setLine('progress-text', errText(error, ''));
  }
}

async function onReinstall() {
  if (!window.confirm('Скачать сборку заново?')) return;
  PLAY_BUSY = 'update';
  setPlayButton(STATE);
  setInstalling(true);
  try {
    await post('/api/reinstall');
  } catch (error) {
    PLAY_BUSY = '';
    setPlayButton(STATE);
    setInstalling(false);
    setLine('progress-text', errText(error, ''));
  }
}

const CLEAR_QUESTION =
  'Удалить моды и служебные файлы сборки?\n\n' +
  'Миры, скриншоты, карты и метки Xaero/JourneyMap, настройки (options.txt), список серверов, ресурспаки и шейдеры останутся.\n' +
  'При следующем «Играть» файлы сборки поставятся заново.';

async function onClear() {
  if (!window.confirm(CLEAR_QUESTION)) return;
  try {
    const answer = await post('/api/clear-files');
    applyAnswer(answer);
    setLine('progress-text', 'Файлы сборки удалены: ' + ((answer && answer.removed) || 0));
  } catch (error) {
    setLine('progress-text', errText(error, ''));
  }
}

// ---------------------------------------------------------------- account

async function onLogin() {
  if (loginBusy) return;
  const nick = $('nick').value.trim();
  const password = $('password').value;
  const btn = $('btn-login');
  loginBusy = true;
  btn.disabled = true;
  btn.textContent = 'Вход…';
  setText('auth-state', 'Вход…');
  try {
    const answer = await post('/api/login', { nick, password });
    $('password').value = '';
    if (answer && answer.state) applyState(answer.state);
    else skinOf(nick);
  } catch (error) {
    setText('auth-state', errText(error, 'Ошибка входа'));
  } finally {
    loginBusy = false;
    btn.disabled = false;
    btn.textContent = 'Войти';
  }
}

async function onLogout() {
  const btn = $('btn-logout');
  btn.disabled = true;
  try {
    applyAnswer(await post('/api/logout'));
  } catch (error) {
    setText('auth-state', errText(error, 'Ошибка выхода'));
  } finally {
    btn.disabled = false;
  }
}

function readAsDataUrl(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result || ''));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

async function onSkinChosen() {
  const input = $('skin-file');
  const file = input.files && input.files[0];
  if (!file) return;
  // Emptied, so that choosing the same file again (after editing it) is a change and sends it.
  input.value = '';
  skinRefusal = '';
  if (!STATE.logged_in) {
    setText('skin-status', 'Сначала войди в аккаунт');
    return;
  }
  try {
    const dataUrl = await readAsDataUrl(file);
    const comma = dataUrl.indexOf(',');
    const base64 = comma >= 0 ? dataUrl.slice(comma + 1) : dataUrl;
    setText('skin-status', 'Загрузка скина...');
    const answer = await post('/api/upload-skin', { filename: file.name || 'skin.png', data_base64: base64 });
    applyAnswer(answer);
    setText('skin-status', 'Скин на сайте. В игре после перезахода.');
    skinOf(STATE.username || $('nick').value.trim());
  } catch (error) {
    skinRefusal = errText(error, 'Скин не загрузился');
    setText('skin-status', skinRefusal);
  }
}

// The skin line as a look-up found the skin; a refused upload's text stays.
function setSkinFound(text) {
  if (!skinRefusal) setText('skin-status', text);
}

// ---------------------------------------------------------------- window, site badge, server

function win(action) {
  const ops = { minimize: 'minimize', 'toggle-max': 'toggleMaximize', close: 'close', drag: 'startDragging' };
  const w = currentWindow();
  if (w && ops[action] && typeof w[ops[action]] === 'function') {
    try {
      return Promise.resolve(w[ops[action]]()).catch(() => {});
    } catch {
      return Promise.resolve();
    }
  }
  return post('/api/window', { action }).catch(() => {});
}

const SITE_WAIT_FRAMES = ['ПРОВЕРКА.', 'ПРОВЕРКА..', 'ПРОВЕРКА...', 'ПРОВЕРКА'];

function showSiteWait() {
  $('site-net').className = 'net wait';
  let frame = 0;
  setText('site-net-label', SITE_WAIT_FRAMES[0]);
  clearInterval(siteDotTimer);
  siteDotTimer = setInterval(() => {
    frame = (frame + 1) % SITE_WAIT_FRAMES.length;
    setText('site-net-label', SITE_WAIT_FRAMES[frame]);
  }, 400);
}

function refreshSiteLink() {
  const settle = (online) => {
    clearInterval(siteDotTimer);
    siteDotTimer = null;
    $('site-net').className = online ? 'net' : 'net off';
    setText('site-net-label', online ? 'ЛАУНЧЕР В СЕТИ' : 'ЛАУНЧЕР НЕ В СЕТИ');
  };
  return api('/api/site-link').then(
    (d) => settle(Boolean(d) && d.online === true),
    () => settle(false),
  );
}

function scheduleServer(ms) {
  clearTimeout(serverTimer);
  serverTimer = setTimeout(refreshServer, ms);
}

function refreshServer() {
  const asked = serverAddress;
  return api('/api/server').then(
    (d) => {
      // An answer about an address the card no longer shows is dropped; the new address's poll
      // is under way.
      if (asked !== serverAddress) return;
      if (d && d.online === true) {
        serverMiss = 0;
        const online = $('online');
        online.className = 'status';
        online.innerHTML = '<span class="dot"></span>Онлайн';
        setText('players', d.players + ' / ' + plural(d.max, ['игрок', 'игрока', 'игроков']));
        setText('ping', d.ping + ' мс');
        scheduleServer(20000);
      } else {
        serverMissed();
      }
    },
    () => {
      if (asked === serverAddress) serverMissed();
    },
  );
}

function serverMissed() {
  serverMiss += 1;
  setStatusLine('Недоступен');
  setText('players', '');
  setText('ping', '—');
  scheduleServer(serverMiss < 5 ? 4000 : 20000);
}

// ---------------------------------------------------------------- skin view

function siteBase() {
  return String(STATE.site_url || BUILTIN_SITE).replace(/\/$/, '');
}

function skinAddress(nick, time) {
  return siteBase() + '/skins/' + encodeURIComponent(nick) + '.png?t=' + time;
}

function loadImage(address) {
  return new Promise((resolve) => {
    if (!address) {
      resolve(null);
      return;
    }
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => resolve(null);
    img.src = address;
  });
}

function usableSkin(img) {
  return Boolean(img) && (img.naturalWidth === 64 || img.naturalWidth === 128);
}

function skinRows(img) {
  return img.naturalHeight >= 0.75 * img.naturalWidth ? 64 : 32;
}

function paintHead(address, img) {
  const head = $('head-view');
  const face = head && head.querySelector('.face');
  if (!face) return;
  const hat = head.querySelector('.hat');
  const scale = 52 / 8;
  const rows = skinRows(img);
  head.style.backgroundImage = 'none';
  [
    [face, 8, 8],
    [hat, 40, 8],
  ].forEach(([layer, x, y]) => {
    if (!layer) return;
    layer.style.width = 8 * scale + 'px';
    layer.style.height = 8 * scale + 'px';
    layer.style.backgroundImage = 'url("' + address + '")';
    layer.style.backgroundSize = 64 * scale + 'px ' + rows * scale + 'px';
    layer.style.backgroundPosition = -x * scale + 'px ' + -y * scale + 'px';
  });
}

// Front view pieces: source in skin units for 64-row and 32-row skins (null: not drawn), target.
const FIGURE = [
  [[44, 20, 4, 12], [44, 20, 4, 12], [0, 8]], // right arm
  [[36, 52, 4, 12], [44, 20, 4, 12], [12, 8]], // left arm
  [[4, 20, 4, 12], [4, 20, 4, 12], [4, 20]], // right leg
  [[20, 52, 4, 12], [4, 20, 4, 12], [8, 20]], // left leg
  [[20, 20, 8, 12], [20, 20, 8, 12], [4, 8]], // body
  [[8, 8, 8, 8], [8, 8, 8, 8], [4, 0]], // head
  [[44, 36, 4, 12], null, [0, 8]], // right sleeve
  [[52, 52, 4, 12], null, [12, 8]], // left sleeve
  [[4, 36, 4, 12], null, [4, 20]], // right trouser leg
  [[4, 52, 4, 12], null, [8, 20]], // left trouser leg
  [[20, 36, 8, 12], null, [4, 8]], // jacket
  [[40, 8, 8, 8], [40, 8, 8, 8], [4, 0]], // hat
];

function mountIso(img) {
  const stage = $('skin-view');
  if (!stage) return;
  const w = img.naturalWidth;
  const h = img.naturalHeight;
  const rows = skinRows(img);
  const su = w / 64;
  const sv = h / rows;
  const canvas = document.createElement('canvas');
  canvas.width = 128;
  canvas.height = 256;
  canvas.className = 'skin-canvas';
  const ctx = canvas.getContext('2d');
  ctx.imageSmoothingEnabled = false;
  FIGURE.forEach(([src64, src32, [tx, ty]]) => {
    const src = rows === 64 ? src64 : src32;
    if (!src) return;
    const [x, y, pw, ph] = src;
    if (y + ph > rows) return;
    ctx.drawImage(img, x * su, y * sv, pw * su, ph * sv, tx * 8, ty * 8, pw * 8, ph * 8);
  });
  stage.replaceChildren(canvas);
}

// The default figure; a look-up started while its picture loads (a sign-in) draws over it.
function showSteveBody() {
  const token = lookToken;
  loadImage('assets/steve.png').then((img) => {
    if (img && lookToken === token) mountIso(img);
  });
  const head = $('head-view');
  if (!head) return;
  head.style.backgroundImage = '';
  head.querySelectorAll('.face, .hat').forEach((layer) => layer.removeAttribute('style'));
}

function skinOf(name, tryNumber) {
  const nick = String(name == null ? '' : name).trim();
  if (!nick) return;
  const first = tryNumber === undefined;
  const token = first ? ++lookToken : lookToken;
  const n = first ? 0 : tryNumber;
  const address = skinAddress(nick, Date.now());
  loadImage(address).then((img) => {
    if (lookToken !== token) return;
    let drawn = false;
    if (usableSkin(img)) {
      try {
        paintHead(address, img);
        mountIso(img);
        drawn = true;
      } catch {
        drawn = false;
      }
    }
    if (drawn) {
      setSkinFound('Скин сайта: ' + nick);
    } else if (n < 4) {
      setSkinFound('Скин сайта: ' + nick);
      setTimeout(() => {
        if (lookToken === token) skinOf(nick, n + 1);
      }, SKIN_RETRY_MS[n]);
    } else {
      showSteveBody();
      setSkinFound('Скин не загружен');
    }
  });
}

function skinSignature(img) {
  try {
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    c.getContext('2d').drawImage(img, 0, 0);
    return c.toDataURL('image/png');
  } catch {
    return '';
  }
}

function refreshSkin() {
  const nick = STATE.logged_in ? String(STATE.username == null ? '' : STATE.username).trim() : '';
  if (!nick || document.hidden) return;
  const now = Date.now();
  if (now - skinRefreshAt < 5000) return;
  skinRefreshAt = now;
  const token = lookToken;
  const address = skinAddress(nick, skinRefreshAt);
  loadImage(address).then((img) => {
    if (lookToken !== token || !usableSkin(img)) return;
    const signature = skinSignature(img);
    if (signature && signature === skinRefreshSig) return;
    skinRefreshSig = signature;
    try {
      paintHead(address, img);
      mountIso(img);
    } catch {
      // keep what is shown
    }
    setSkinFound('Скин сайта: ' + nick);
  });
}

// ---------------------------------------------------------------- start-up

function attachHandlers() {
  $('btn-min').addEventListener('click', () => win('minimize'));
  $('btn-max').addEventListener('click', () => win('toggle-max'));
  $('btn-close').addEventListener('click', () => win('close'));
  document.querySelectorAll('[data-tab]').forEach((el) => el.addEventListener('click', () => show(el.dataset.tab)));
  $('open-profile').addEventListener('click', () => show('profile'));
  $('btn-play').addEventListener('click', onPlay);
  $('btn-reinstall').addEventListener('click', onReinstall);
  $('btn-clear').addEventListener('click', onClear);
  // A refusal (no folder, no program to open it) is shown in the progress line, as other refusals.
  $('btn-folder').addEventListener('click', () => {
    post('/api/open-data').catch((error) => setLine('progress-text', errText(error, 'Не удалось открыть папку')));
  });
  $('btn-refresh-mods').addEventListener('click', loadMods);
  $('mod-search').addEventListener('input', loadMods);
  $('btn-login').addEventListener('click', onLogin);
  $('password').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      onLogin();
    }
  });
  $('btn-logout').addEventListener('click', onLogout);
  $('btn-skin').addEventListener('click', () => {
    if (STATE.logged_in) $('skin-file').click();
  });
  $('skin-file').addEventListener('change', onSkinChosen);
  $('site-link').addEventListener('click', (e) => {
    e.preventDefault();
    post('/api/open-site', { url: $('site-link').getAttribute('href') || '' }).catch(() => {});
  });
  $('ram').addEventListener('input', () => setText('ram-label', Number($('ram').value) * 1024 + ' МБ'));
  $('ram').addEventListener('change', () => saveSetting({ ram_gb: Number($('ram').value) }).then(applyAnswer));
  $('java-pick').addEventListener('change', () => {
    $('java-pick').title = $('java-pick').value;
    saveSetting({ java_path: $('java-pick').value }).then(applyAnswer);
  });
  $('jvm-args').addEventListener('change', () => saveSetting({ jvm_args: $('jvm-args').value }));
  [
    ['tog-full', 'fullscreen'],
    ['tog-auto', 'auto_play'],
    ['tog-min', 'minimize_on_play'],
    ['tog-join', 'auto_join'],
  ].forEach(([id, key]) => {
    $(id).addEventListener('change', () => saveSetting({ [key]: $(id).checked }));
  });
  $('filters').addEventListener('click', (e) => {
    const btn = e.target.closest('[data-filter]');
    if (!btn) return;
    FILTER = btn.dataset.filter;
    renderCatalog(STATE);
  });
  $('cards').addEventListener('click', (e) => {
    const card = e.target.closest('[data-pack]');
    if (!card) return;
    saveSetting({ pack_id: card.dataset.pack }).then(applyAnswer);
  });
  $('cards-prev').addEventListener('click', () => $('cards').scrollBy({ left: -294, behavior: 'smooth' }));
  $('cards-next').addEventListener('click', () => $('cards').scrollBy({ left: 294, behavior: 'smooth' }));
}

function listenEvents() {
  const b = bridge();
  if (!b || !b.event || typeof b.event.listen !== 'function') return;
  const on = (name, handler) => {
    try {
      Promise.resolve(b.event.listen(name, (e) => handler(e ? e.payload : undefined))).catch(() => {});
    } catch {
      // the bridge refused the subscription; the page still works from command answers
    }
  };
  on('launcher-progress', onProgress);
  on('launcher-state', (payload) => {
    if (payload) applyState(payload);
  });
  on('pack-update', onPackUpdate);
  on('launcher-update', onLauncherUpdate);
}

// ---------------------------------------------------------------- the frame stays put

// The document, the frame and the main area never scroll; only the views, the card strip, the mods
// list and the fields do. A focus moved into a scrolled view (a click on a switch's label, Tab) or
// a key could otherwise scroll the frame and push the title bar out of the window for good.
const FRAME = ['app', 'titlebar'];
const FRAME_CLASSES = ['body', 'main', 'sidebar', 'hero', 'footer'];

function isFrame(el) {
  return (
    el === document ||
    el === document.documentElement ||
    el === document.body ||
    (el instanceof Element && (FRAME.includes(el.id) || FRAME_CLASSES.some((c) => el.classList.contains(c))))
  );
}

function unscroll(el) {
  const box = el === document ? document.scrollingElement || document.documentElement : el;
  if (box && (box.scrollTop || box.scrollLeft)) {
    box.scrollTop = 0;
    box.scrollLeft = 0;
  }
  if (el === document && (window.scrollX || window.scrollY)) window.scrollTo(0, 0);
}

function pinFrame() {
  // Scroll events do not bubble; catching them on the way down sees every element's.
  window.addEventListener('scroll', () => unscroll(document), { passive: true });
  document.addEventListener(
    'scroll',
    (e) => {
      if (isFrame(e.target)) unscroll(e.target);
    },
    { capture: true, passive: true },
  );
  // A click on a switch's caption moves the focus to its hidden check box: without a scroll.
  document.addEventListener('click', (e) => {
    const label = e.target instanceof Element ? e.target.closest('label') : null;
    if (!label || e.target instanceof HTMLInputElement || e.target instanceof HTMLSelectElement) return;
    const control = label.control;
    if (!control || control.disabled) return;
    e.preventDefault();
    control.focus({ preventScroll: true });
    if (control.type === 'checkbox' || control.type === 'radio') control.click();
  });
  document.addEventListener('focusin', () => unscroll(document));
}

// The page shows itself once its font has loaded (at most 3 s on), so no text is ever seen in a
// fallback font; until the first launcher state arrives it shows its built-in texts.
function revealWhenFontsReady() {
  const font =
    document.fonts && typeof document.fonts.load === 'function'
      ? document.fonts.load('18px Pixform').then(() => document.fonts.ready)
      : Promise.resolve();
  const late = new Promise((resolve) => setTimeout(resolve, 3000));
  Promise.race([font.then(() => {}, () => {}), late]).then(() => {
    document.documentElement.classList.remove('loading');
  });
}

function start() {
  document.documentElement.classList.add('loading');
  pinFrame();
  attachHandlers();
  listenEvents();
  revealWhenFontsReady();
  api('/api/state').then(applyState, (error) => setText('news-body', errText(error, String(error))));
  showSiteWait();
  refreshSiteLink();
  setInterval(refreshSiteLink, 20000);
  window.addEventListener('focus', refreshSkin);
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) refreshSkin();
  });
  setInterval(refreshSkin, 60000);
}

start();
