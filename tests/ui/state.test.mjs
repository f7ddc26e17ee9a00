// Rendering of launcher states: every fixture under tests/data/state/ through applyState.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { ROOT, calls, loadState, openPage, settle, setup } from './harness.mjs';

let env;
before(async () => {
  env = await setup();
});
after(() => env.teardown());

// Everything applyState writes, read back in one go.
function readView(page) {
  return page.evaluate(() => {
    const t = (id) => document.getElementById(id).textContent;
    const card = document.getElementById('open-profile');
    return {
      title: t('pack-title'),
      sub: t('pack-sub'),
      version: t('launcher-version'),
      hero: document.getElementById('hero').style.backgroundImage,
      packLabels: ['mod-pack', 'mod-pack-2', 'settings-pack', 'profile-pack'].map(t),
      chipMc: t('chip-mc'),
      modVer: t('mod-ver'),
      modMc: t('mod-mc'),
      serverHidden: document.getElementById('server-line').hidden,
      pingHidden: document.getElementById('ping-chip').hidden,
      online: t('online'),
      onlineClass: document.getElementById('online').className,
      players: t('players'),
      ping: t('ping'),
      play: t('btn-play'),
      playBusy: document.getElementById('btn-play').classList.contains('busy'),
      playDisabled: document.getElementById('btn-play').disabled,
      footTitle: t('foot-title'),
      footClass: document.getElementById('foot-title').className,
      cube: document.getElementById('pack-cube').getAttribute('class'),
      footSub: t('foot-sub'),
      modState: t('mod-state'),
      modStateSub: t('mod-state-sub'),
      ram: {
        min: document.getElementById('ram').min,
        max: document.getElementById('ram').max,
        value: document.getElementById('ram').value,
        label: t('ram-label'),
        minLabel: t('ram-min'),
        maxLabel: t('ram-max'),
        pct: t('ram-pct'),
        hint: t('ram-hint'),
      },
      jvm: document.getElementById('jvm-args').value,
      java: [...document.getElementById('java-pick').options].map((o) => [o.value, o.text]),
      javaValue: document.getElementById('java-pick').value,
      toggles: ['tog-full', 'tog-auto', 'tog-min', 'tog-join'].map((id) => document.getElementById(id).checked),
      nick: document.getElementById('nick').value,
      card: card.className,
      nickMini: t('nick-mini'),
      caption: card.querySelector('.account-cap').textContent,
      authState: t('auth-state'),
      filled: document.getElementById('tab-profile').classList.contains('filled'),
      siteHref: document.getElementById('site-link').getAttribute('href'),
      uuid: t('uuid'),
      skinStatus: t('skin-status'),
      filters: [...document.querySelectorAll('#filters button')].map((b) => [b.textContent, b.className]),
      cards: [...document.querySelectorAll('#cards .card')].map((c) => ({
        id: c.dataset.pack,
        on: c.classList.contains('on'),
        tag: c.querySelector('.tag') ? c.querySelector('.tag').textContent : null,
        name: c.querySelector('b').textContent,
      })),
      cardsText: document.getElementById('cards').textContent,
      scrollHidden: [document.getElementById('cards-prev').hidden, document.getElementById('cards-next').hidden],
      newsBody: t('news-body'),
      news: [...document.querySelectorAll('#news-feed .news-item')].map((n) => ({
        date: n.querySelector('.news-date').textContent,
        ver: n.querySelector('.ver') ? n.querySelector('.ver').textContent : null,
        title: n.querySelector('.news-title').textContent,
        changes: [...n.querySelectorAll('li')].map((li) => li.textContent),
        text: n.querySelector('p') ? n.querySelector('p').textContent : null,
      })),
    };
  });
}

const RUNTIME =
  '/home/player/Library/Application Support/Veltrin/minecraft/runtime/temurin-17-x64/jdk-17.0.13+11/bin/java';
const STEVE_UUID = '53746576-6500-0000-0000-000000000000';

// fixture -> the parts of the view it must produce
const CASES = {
  'logged-out': {
    title: 'TerraFirmaGreg-Modern',
    sub: 'Мир на хардкорной технической сборке TerraFirmaGreg-Modern.',
    version: 'Версия 1.0.9',
    hero: 'url("assets/pack-tech.jpg")',
    packLabels: Array(4).fill('TerraFirmaGreg-Modern'),
    serverHidden: false,
    online: 'Онлайн', // the poll started by the state answered online
    onlineClass: 'status',
    players: '3 / 40 игроков',
    ping: '42 мс',
    play: '▶ Загрузить',
    playBusy: false,
    footTitle: 'Нужно скачать сборку',
    footClass: '',
    cube: 'hex bad',
    footSub: '',
    modState: 'Сборка не\u00a0установлена',
    modStateSub: 'Нажми «Играть» на\u00a0главной',
    ram: { min: '4', max: '16', value: '8', label: '8192 МБ', minLabel: '4096 МБ', maxLabel: '16384 МБ', pct: '33%', hint: 'В компьютере 16 ГБ' },
    toggles: [false, false, false, false],
    card: 'account out',
    nickMini: 'Игрок',
    caption: 'Личный кабинет',
    authState: 'Нет входа',
    filled: false,
    uuid: '—',
    skinStatus: 'Скин Steve',
    filters: [['Все', 'filter on'], ['Техно', 'filter'], ['Приключения', 'filter'], ['Магия', 'filter']],
    cards: [
      { id: 'tfg', on: true, tag: 'Выбрано', name: 'TerraFirmaGreg-Modern' },
      { id: 'wander', on: false, tag: null, name: 'Wanderlust' },
      { id: 'arcana', on: false, tag: null, name: 'Arcana Reborn' },
    ],
    scrollHidden: [true, true],
    newsBody: '',
    news: [
      {
        date: '2026-12-10 0.13.10',
        ver: '0.13.10',
        title: 'Зимнее обновление',
        changes: ['Новые рецепты кузницы', 'Исправлен вылет при входе'],
        text: 'Сервер перезапущен, миры сохранены.',
      },
      { date: '2026-11-28', ver: null, title: 'Ивент выходного дня', changes: [], text: 'В субботу — строительный конкурс на спавне.' },
    ],
  },
  'logged-in': {
    play: '▶ Играть',
    footTitle: 'Обновлений не требуется',
    footClass: 'ok',
    cube: 'hex ok',
    modState: 'Файлы сборки готовы',
    modStateSub: 'Установлена версия 0.13.10',
    ram: { min: '4', max: '32', value: '10', label: '10240 МБ', minLabel: '4096 МБ', maxLabel: '32768 МБ', pct: '21%', hint: 'В компьютере 32 ГБ' },
    jvm: '-XX:+UseG1GC',
    java: [
      ['', 'Авто'],
      [RUNTIME, 'Java 17 — …/temurin-17-x64/jdk-17.0.13+11'],
      ['/usr/lib/jvm/java-17-openjdk-amd64/bin/java', 'Java 17 — …/jvm/java-17-openjdk-amd64'],
    ],
    javaValue: RUNTIME,
    toggles: [true, false, true, true],
    nick: 'Steve',
    card: 'account signed',
    nickMini: 'Steve',
    caption: 'Личный кабинет',
    authState: 'Вход выполнен',
    filled: true,
    uuid: STEVE_UUID,
  },
  'update-available': {
    play: '▶ Обновить',
    footTitle: 'Есть обновление сборки',
    cube: 'hex warn',
    footSub: '0.13.10 (билд 4)',
    uuid: '0f6c5a2e-8c44-4cbe-9a51-52d0d5b7f0aa',
  },
  'needs-repair': { play: '▶ Восстановить', footTitle: 'Сборку нужно восстановить', cube: 'hex warn', footSub: '' },
  // a pending version check is never shown as ready or as an update
  checking: { play: '▶ Играть', footTitle: 'Проверка обновлений…', footClass: '', cube: 'hex ok' },
  'game-running': { play: 'Игра запущена', playBusy: true, playDisabled: true },
  'session-expired': {
    card: 'account expired',
    nickMini: 'Войти снова',
    caption: 'Сессия',
    authState: 'Сессия истекла — войди снова',
    filled: false,
    uuid: '—',
    skinStatus: 'Скин Steve',
  },
  'session-unreadable': { card: 'account expired', nickMini: 'Войти снова', caption: 'Сессия', authState: 'Войти снова' },
  'no-server': {
    title: 'TerraFirmaGreg-Modern',
    version: 'Версия 1.0.9',
    chipMc: '1.20.1',
    modMc: 'Minecraft 1.20.1',
    hero: 'url("assets/banner.jpg")',
    serverHidden: true,
    pingHidden: true,
    online: 'Нет сервера',
    onlineClass: 'status off',
    ping: '—',
    newsBody: 'Новости недоступны: сервер не ответил',
    news: [],
    filters: [['Все', 'filter on']],
    cards: [],
    cardsText: 'В этом фильтре сборок нет.',
    ram: { min: '4', max: '8', value: '8', label: '8192 МБ', minLabel: '4096 МБ', maxLabel: '8192 МБ', pct: '100%', hint: 'Выделяется игровому клиенту' },
  },
};

describe('applyState renders each launcher state', () => {
  for (const [fixture, expected] of Object.entries(CASES)) {
    test(fixture, async () => {
      const { page, errors, blocked } = await openPage(env, { state: loadState(fixture) });
      const view = await readView(page);
      for (const [key, value] of Object.entries(expected)) assert.deepEqual(view[key], value, key);
      if (fixture !== 'logged-out') {
        // the registration link follows the state's site address
        assert.equal(view.siteHref, env.server.origin + '/register.php');
      }
      assert.deepEqual(errors, []);
      assert.deepEqual(blocked, []);
      if (fixture === 'no-server') {
        const polled = await page.evaluate(() => window.__fake.calls.some((c) => c.cmd === 'server_status'));
        assert.equal(polled, false, 'no server poll without an address');
      }
      await page.close();
    });
  }
});

describe('memory slider', () => {
  test('bounds, clamping and percentage', async () => {
    const { page } = await openPage(env);
    const base = loadState('logged-out');
    const cases = [
      // total memory above max_ram stretches the slider; a larger choice is clamped to it
      [{ total_ram: 32, max_ram: 16, ram_gb: 64 }, ['4', '32', '32', '32768 МБ', '4096 МБ', '32768 МБ', '100%', 'В компьютере 32 ГБ']],
      // min equal to max
      [{ min_ram: 16, max_ram: 16, total_ram: 0, ram_gb: 8 }, ['16', '16', '16', '16384 МБ', '16384 МБ', '16384 МБ', '0%', 'Выделяется игровому клиенту']],
      // min 0 counts as 4; a choice below min is raised to it; absent values take the defaults
      [{ min_ram: 0, max_ram: null, total_ram: null, ram_gb: 2 }, ['4', '16', '4', '4096 МБ', '4096 МБ', '16384 МБ', '0%', 'Выделяется игровому клиенту']],
      [{ min_ram: null, max_ram: 0, total_ram: 0, ram_gb: 0 }, ['4', '16', '8', '8192 МБ', '4096 МБ', '16384 МБ', '33%', 'Выделяется игровому клиенту']],
    ];
    for (const [over, want] of cases) {
      const got = await page.evaluate((s) => {
        applyState(s);
        const r = document.getElementById('ram');
        const t = (id) => document.getElementById(id).textContent;
        return [r.min, r.max, r.value, t('ram-label'), t('ram-min'), t('ram-max'), t('ram-pct'), t('ram-hint')];
      }, { ...base, ...over });
      assert.deepEqual(got, want, JSON.stringify(over));
    }
    // moving the slider shows the value at once, releasing it saves and applies the answer
    await page.evaluate((s) => {
      window.__fake.reply('settings', { ok: true, state: { ...s, ram_gb: 6 } });
      applyState(s);
    }, base);
    const slider = page.locator('#ram');
    await slider.evaluate((r) => {
      r.value = '12';
      r.dispatchEvent(new Event('input'));
    });
    assert.equal(await page.locator('#ram-label').textContent(), '12288 МБ');
    await slider.evaluate((r) => r.dispatchEvent(new Event('change')));
    await settle(page);
    const saved = await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === 'settings').map((c) => c.args));
    assert.deepEqual(saved, [{ payload: { ram_gb: 12 } }]);
    assert.equal(await page.locator('#ram-label').textContent(), '6144 МБ');
    await page.close();
  });
});

describe('fields keep the user edit through incoming states', () => {
  test('focused jvm-args, java-pick and nick are left alone; others follow the state', async () => {
    const state = { ...loadState('logged-out'), java_choices: loadState('logged-in').java_choices, jvm_args: '-Xss2m' };
    const { page } = await openPage(env, { state });
    for (const [tab, id] of [
      ['profile', 'nick'],
      ['settings', 'jvm-args'],
    ]) {
      await page.evaluate((t) => show(t), tab);
      await page.locator('#' + id).fill('typed');
      await page.evaluate((s) => applyState(s), state);
      assert.equal(await page.locator('#' + id).inputValue(), 'typed', id);
    }
    await page.locator('#java-pick').focus();
    await page.evaluate((s) => applyState({ ...s, java_choices: [], java_path: '' }), state);
    assert.equal(await page.locator('#java-pick option').count(), 3, 'focused list box not rebuilt');
    await page.locator('#java-pick').evaluate((el) => el.blur());
    await page.evaluate((s) => applyState({ ...s, jvm_args: '', username: 'Alex' }), state);
    assert.equal(await page.locator('#jvm-args').inputValue(), '');
    assert.equal(await page.locator('#nick').inputValue(), 'Alex');
    await page.close();
  });
});

describe('Java list', () => {
  test('labels shown, whole paths on hover, a chosen Java outside the list kept', async () => {
    const { page } = await openPage(env, { state: loadState('logged-in') });
    await page.evaluate(() => show('settings'));
    const look = () =>
      page.evaluate(() => {
        const pick = document.getElementById('java-pick');
        return {
          options: [...pick.options].map((o) => [o.value, o.text, o.title]),
          value: pick.value,
          title: pick.title,
        };
      });
    assert.deepEqual(await look(), {
      options: [
        ['', 'Авто', ''],
        [RUNTIME, 'Java 17 — …/temurin-17-x64/jdk-17.0.13+11', RUNTIME],
        ['/usr/lib/jvm/java-17-openjdk-amd64/bin/java', 'Java 17 — …/jvm/java-17-openjdk-amd64', '/usr/lib/jvm/java-17-openjdk-amd64/bin/java'],
      ],
      value: RUNTIME,
      title: RUNTIME,
    });
    // The list box keeps to its column: a long label is cut, not widening the panel.
    const fits = await page.evaluate(() => {
      const pick = document.getElementById('java-pick');
      pick.options[1].text = 'Java 17 — ' + 'очень-длинное-имя-папки-'.repeat(8);
      pick.value = pick.options[1].value;
      const box = pick.getBoundingClientRect();
      const panel = pick.parentElement.getBoundingClientRect();
      return box.right <= panel.right + 0.5 && getComputedStyle(pick).textOverflow === 'ellipsis';
    });
    assert.equal(fits, true);

    // A chosen path that is not listed (another name of a listed runtime) stays chosen.
    const other = '/usr/lib/jvm/java-1.17.0-openjdk-amd64/bin/java';
    await page.evaluate((p) => applyState({ ...STATE, java_path: p }), other);
    const got = await look();
    assert.deepEqual(got.options.at(-1), [other, other, other]);
    assert.deepEqual([got.value, got.title], [other, other]);
    // Picking another entry moves the hover text with it.
    await page.locator('#java-pick').selectOption('/usr/lib/jvm/java-17-openjdk-amd64/bin/java');
    assert.equal((await look()).title, '/usr/lib/jvm/java-17-openjdk-amd64/bin/java');
    await page.close();
  });
});

describe('catalogue', () => {
  test('filters by category, hides scroll buttons for three packs or fewer, saves the chosen pack', async () => {
    const state = loadState('logged-out');
    state.packs.push({ ...state.packs[1], id: 'wander2', name: 'Wanderlust II' });
    const { page } = await openPage(env, {
      state,
      replies: { settings: { ok: true, state: { ...state, pack_id: 'arcana' } } },
    });
    assert.deepEqual(
      await page.evaluate(() => [document.getElementById('cards-prev').hidden, document.getElementById('cards').children.length]),
      [false, 4],
    );
    await page.locator('#filters button', { hasText: 'Приключения' }).click();
    assert.deepEqual(await page.locator('#cards .card b').allTextContents(), ['Wanderlust', 'Wanderlust II']);
    assert.equal(await page.locator('#cards-prev').isHidden(), true);
    // the filter survives a new state that still has the category, and resets when it goes away
    await page.evaluate((s) => applyState(s), state);
    assert.equal(await page.locator('#filters .on').textContent(), 'Приключения');
    await page.evaluate((s) => applyState({ ...s, packs: s.packs.filter((p) => p.category !== 'Приключения') }), state);
    assert.equal(await page.locator('#filters .on').textContent(), 'Все');
    await page.evaluate((s) => applyState(s), state);
    await page.locator('#cards .card[data-pack="arcana"]').click();
    await settle(page);
    const sent = await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === 'settings').map((c) => c.args));
    assert.deepEqual(sent, [{ payload: { pack_id: 'arcana' } }]);
    assert.equal(await page.locator('#cards .card.on').getAttribute('data-pack'), 'arcana');
    await page.close();
  });
});

// The news items are the web service's JSON passed on untouched; the launcher's events reach the
// page as script source (docs/bridge.md), where a "__proto__" member sets an object's prototype.
const HOSTILE_DOCUMENT = fs.readFileSync(path.join(ROOT, 'tests/data/news/hostile-items.json'), 'utf8');
const HOSTILE_NEWS = HOSTILE_DOCUMENT.slice(HOSTILE_DOCUMENT.indexOf('['), HOSTILE_DOCUMENT.lastIndexOf(']') + 1);

// Delivers `state` as the shell does: its JSON text evaluated as the event's payload.
function emitAsShell(page, state, newsJson) {
  const source = JSON.stringify(state).replace('"@NEWS@"', newsJson);
  return page.evaluate(`window.__fake.emit('launcher-state', ${source})`);
}

describe('what the web service sends never stops a state', () => {
  test('news fields that are not texts are left out; the rest of the state is applied', async () => {
    const { page, errors } = await openPage(env, { replies: { play: { ok: true } } });
    const state = { ...loadState('logged-in'), ram_gb: 6, site_url: env.server.origin, news_items: '@NEWS@' };
    await emitAsShell(page, state, HOSTILE_NEWS);
    await settle(page);
    const view = await readView(page);
    const empty = { date: '', ver: null, title: '', changes: [], text: null };
    assert.deepEqual(view.news, [
      { ...empty, changes: ['Новые рецепты'] },
      empty,
      { ...empty, date: '2026-12-01' },
      empty,
      empty,
      empty,
      empty,
      { ...empty, title: 'Обычная новость', text: 'Текст' },
    ]);
    assert.deepEqual(
      [view.card, view.nickMini, view.authState, view.play, view.online, view.players],
      ['account signed', 'Steve', 'Вход выполнен', '▶ Играть', 'Онлайн', '3 / 40 игроков'],
    );
    assert.deepEqual(view.cards.map((c) => [c.id, c.on]), [['tfg', true], ['wander', false], ['arcana', false]]);
    assert.deepEqual([view.ram.value, view.ram.max, view.ram.label], ['6', '32', '6144 МБ']);
    assert.deepEqual(errors, []);
    // Play saves the player's stored memory, not the page's default.
    await page.locator('#btn-play').click();
    await settle(page);
    const saved = await calls(page, 'settings');
    assert.deepEqual(saved.map((c) => c.args), [{ payload: { ram_gb: 6 } }]);
    await page.close();
  });

  test('a part that fails is reported, the others are applied, and an unfilled slider saves nothing', async () => {
    const broken = { ...loadState('logged-in'), min_ram: { toString: 0 } };
    const { page, errors } = await openPage(env, { state: broken, replies: { play: { ok: true } } });
    await settle(page);
    const view = await readView(page);
    assert.deepEqual(
      [view.card, view.nickMini, view.cards.length, view.news.length, view.javaValue, view.online],
      ['account signed', 'Steve', 3, 2, RUNTIME, 'Онлайн'],
    );
    assert.equal(errors.length, 1, errors.join('\n'));
    assert.match(errors[0], /TypeError/);
    await page.locator('#btn-play').click();
    await settle(page);
    assert.deepEqual(await calls(page, 'settings'), []);
    assert.equal((await calls(page, 'play')).length, 1);
    // Once a state has filled it, the slider's value is saved again.
    await page.evaluate((s) => applyState(s), { ...broken, min_ram: 4 });
    await page.locator('#btn-play').click();
    await settle(page);
    assert.deepEqual((await calls(page, 'settings')).map((c) => c.args), [{ payload: { ram_gb: 10 } }]);
    await page.close();
  });
});

describe('news feed', () => {
  // Counts the times the feed's entries were replaced: every state carries the whole feed, so a
  // state whose shown news did not change must cost no layout at all, however long the feed.
  const watchFeed = (page) =>
    page.evaluate(() => {
      window.__newsRenders = 0;
      new MutationObserver((records) => {
        if (records.some((r) => r.type === 'childList')) window.__newsRenders += 1;
      }).observe(document.getElementById('news-feed'), { childList: true, subtree: true, characterData: true });
    });
  const renders = (page) => page.evaluate(() => window.__newsRenders);
  const titles = (page) => page.locator('#news-feed .news-title').allTextContents();
  const feed = (n, first = 'Новость 0') =>
    Array.from({ length: n }, (_, i) => ({ date: '2026-12-01', title: i === 0 ? first : 'Новость ' + i, text: 'Текст ' + i }));

  test('the first 100 items in feed order, rendered again only when they change, view shown or hidden', async () => {
    const { page, errors } = await openPage(env);
    const base = { ...loadState('logged-in'), site_url: env.server.origin };
    await watchFeed(page);
    await page.evaluate((s) => applyState(s), { ...base, news_items: feed(10000) });
    assert.deepEqual(await titles(page), feed(100).map((it) => it.title));
    assert.equal(await renders(page), 1);

    // The same feed again, with the news view hidden and then shown: nothing is laid out again.
    await page.evaluate(() => show('settings'));
    await page.evaluate((s) => applyState(s), { ...base, news_items: feed(10000), ram_gb: 6 });
    await page.evaluate(() => show('news'));
    await page.evaluate((s) => applyState(s), { ...base, news_items: feed(10000) });
    // An item past the shown ones changed or the feed grew at its end: what is shown is the same.
    await page.evaluate((s) => applyState(s), { ...base, news_items: [...feed(10000), { title: 'ещё' }] });
    await settle(page);
    assert.equal(await renders(page), 1);

    // A shown item changed, the feed emptied, the same again, and a feed back: one render each.
    await page.evaluate((s) => applyState(s), { ...base, news_items: feed(10000, 'Свежая') });
    assert.deepEqual((await titles(page)).slice(0, 2), ['Свежая', 'Новость 1']);
    await page.evaluate((s) => applyState(s), { ...base, news_items: [], news_error: 'Новости недоступны' });
    await page.evaluate((s) => applyState(s), { ...base, news_items: [], news_error: 'Новости недоступны' });
    assert.deepEqual([await titles(page), await page.locator('#news-body').textContent()], [[], 'Новости недоступны']);
    await page.evaluate((s) => applyState(s), { ...base, news_items: feed(3) });
    await settle(page);
    assert.deepEqual([await titles(page), await page.locator('#news-body').textContent()], [['Новость 0', 'Новость 1', 'Новость 2'], '']);
    assert.equal(await renders(page), 4);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
