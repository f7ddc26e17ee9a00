// The play button's state machine: play, repair and clearing, progress events, pack-update
// notices and auto-play.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { calls, loadState, openPage, settle, setup } from './harness.mjs';

let env;
before(async () => {
  env = await setup();
});
after(() => env.teardown());

const look = (page) =>
  page.evaluate(() => {
    const b = document.getElementById('btn-play');
    return {
      busy: PLAY_BUSY,
      button: b.textContent,
      disabled: b.disabled,
      cls: b.classList.contains('busy'),
      text: document.getElementById('progress-text').textContent,
      bar: document.getElementById('bar').style.width,
    };
  });

const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload]);

describe('progress events', () => {
  test('download, failure, playing and a clean exit', async () => {
    const { page } = await openPage(env, { state: loadState('needs-repair') });
    await page.evaluate(() => {
      PLAY_BUSY = 'update';
      setPlayButton(STATE);
    });
    const steps = [
      // [event, expected]
      [{ text: 'Скачивание сборки', value: 37, max: 100 }, { busy: 'update', button: 'Обновление', disabled: true, cls: true, text: 'Скачивание сборки', bar: '37%' }],
      [{ text: 'Файлы игры', value: 1, max: 3 }, { busy: 'update', button: 'Обновление', text: 'Файлы игры', bar: '33%' }],
      [{ text: 'Шаг', value: 5, max: 0 }, { busy: '', button: '▶ Восстановить', disabled: false, cls: false, text: '', bar: '0%' }],
    ];
    for (const [ev, want] of steps) {
      await emit(page, 'launcher-progress', ev);
      const got = await look(page);
      for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, JSON.stringify(ev) + ' ' + k);
    }
    // A failure: value exactly 0 with a text, whatever the maximum.
    for (const max of [100, 0]) {
      await page.evaluate(() => {
        PLAY_BUSY = 'download';
        setPlayButton(STATE);
      });
      await emit(page, 'launcher-progress', { text: 'Архив сборки повреждён', value: 0, max });
      assert.deepEqual(await look(page), { busy: '', button: '▶ Восстановить', disabled: false, cls: false, text: 'Архив сборки повреждён', bar: '0%' });
    }
    await emit(page, 'launcher-progress', { text: 'Игра запущена', value: 99, max: 100 });
    assert.deepEqual(await look(page), { busy: 'playing', button: 'Игра запущена', disabled: true, cls: true, text: 'Игра запущена', bar: '0%' });
    assert.equal(await page.evaluate(() => STATE.game_running), true);
    // The game has exited: the launcher sends its state, then an empty progress line.
    await emit(page, 'launcher-state', { ...loadState('needs-repair'), site_url: env.server.origin });
    await emit(page, 'launcher-progress', { text: '', value: 0, max: 1 });
    assert.deepEqual(await look(page), { busy: '', button: '▶ Восстановить', disabled: false, cls: false, text: '', bar: '0%' });
    await page.close();
  });

  test('pack-update notices only while idle; launcher-update drives the line and bar', async () => {
    const { page } = await openPage(env, { state: loadState('logged-in') });
    const foot = () => page.evaluate(() => [document.getElementById('foot-title').textContent, document.getElementById('foot-sub').textContent]);
    await page.evaluate(() => {
      PLAY_BUSY = 'download';
    });
    await emit(page, 'pack-update', { available: true, pack_id: 'tfg', pack_name: 'T', version: '0.14.0', build: 2, installed_version: '0.13.10' });
    assert.deepEqual(await foot(), ['Обновлений не требуется', '']);
    await page.evaluate(() => {
      PLAY_BUSY = '';
    });
    await emit(page, 'pack-update', { available: false, version: '0.14.0', build: 2 });
    assert.deepEqual(await foot(), ['Обновлений не требуется', '']);
    await emit(page, 'pack-update', { available: true, version: '0.14.0', build: 0 });
    assert.deepEqual(await foot(), ['Есть обновление сборки', '0.14.0 (билд 1)']);

    await emit(page, 'launcher-update', { text: 'Обновление лаунчера', percent: 40, done: false });
    assert.deepEqual([(await look(page)).text, (await look(page)).bar], ['Обновление лаунчера', '40%']);
    await emit(page, 'launcher-update', { text: 'x', percent: 'many' });
    assert.equal((await look(page)).bar, '0%');
    await emit(page, 'launcher-update', { percent: 70, done: true });
    assert.deepEqual([(await look(page)).text, (await look(page)).bar], ['', '0%']);
    await page.close();
  });
});

describe('footer and progress line', () => {
  const LOG =
    'Игра закрылась с ошибкой (код 1). Лог: /home/player/Library/Application Support/Veltrin/instances/terrafirmagreg-modern/logs/latest.log';
  const VERSION = '0.14.0-beta.12+build.2026-12-17-nightly-with-a-long-tail-that-no-footer-holds';
  const SUB = VERSION + ' (билд 2)';

  // Where the footer and its two sides are, and how each of its texts is shown.
  const footer = (page) =>
    page.evaluate(() => {
      const box = (el) => {
        const r = el.getBoundingClientRect();
        return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
      };
      const line = (id) => {
        const el = document.getElementById(id);
        const style = getComputedStyle(el);
        return {
          text: el.textContent,
          title: el.title,
          cut: el.scrollWidth > el.clientWidth,
          ellipsis: style.textOverflow === 'ellipsis',
          oneLine: el.getBoundingClientRect().height < parseFloat(style.lineHeight) * 1.5,
        };
      };
      return {
        footer: box(document.querySelector('.footer')),
        left: box(document.querySelector('.foot-status')),
        right: box(document.querySelector('.foot-right')),
        net: box(document.getElementById('site-net')),
        title: line('foot-title'),
        sub: line('foot-sub'),
        progress: line('progress-text'),
        scrolls: document.documentElement.scrollWidth > document.documentElement.clientWidth,
      };
    });

  test('long texts end in an ellipsis, show whole on hover, and never move the footer', async () => {
    for (const viewport of [{ width: 900, height: 560 }, { width: 1100, height: 640 }]) {
      const { page } = await openPage(env, { state: loadState('logged-in'), viewport });
      const before = await footer(page);
      assert.deepEqual(before.title, { text: 'Обновлений не требуется', title: 'Обновлений не требуется', cut: false, ellipsis: true, oneLine: true });
      await emit(page, 'launcher-progress', { text: LOG, value: 0, max: 100 });
      await emit(page, 'pack-update', { available: true, version: VERSION, build: 2 });
      const after = await footer(page);
      const at = JSON.stringify(viewport);
      assert.deepEqual(after.footer, before.footer, 'the footer keeps its place and height ' + at);
      assert.ok(after.left.right <= after.right.left, 'the two sides do not overlap ' + at);
      assert.ok(after.net.right <= after.footer.right, 'the site badge stays whole ' + at);
      assert.equal(after.scrolls, false, at);
      assert.deepEqual(after.progress, { text: LOG, title: LOG, cut: true, ellipsis: true, oneLine: true }, at);
      assert.deepEqual(after.sub, { text: SUB, title: SUB, cut: true, ellipsis: true, oneLine: true }, at);
      assert.deepEqual([after.title.text, after.title.title, after.title.oneLine], ['Есть обновление сборки', 'Есть обновление сборки', true], at);
      await page.close();
    }
  });

  test('the footer follows an install; the bar keeps moving while its figure stands still', async () => {
    const fresh = { ...loadState('logged-in'), ready: false, installed_version: '' };
    const { page } = await openPage(env, { state: fresh, replies: { play: { ok: true }, reinstall: { ok: true } } });
    const now = () =>
      page.evaluate(() => {
        const track = document.getElementById('bar').parentElement;
        return {
          foot: document.getElementById('foot-title').textContent,
          text: document.getElementById('progress-text').textContent,
          bar: document.getElementById('bar').style.width,
          working: track.classList.contains('working'),
          animation: getComputedStyle(track).animationName,
        };
      });
    assert.deepEqual(await now(), { foot: 'Нужно скачать сборку', text: '', bar: '', working: false, animation: 'none' });
    await page.locator('#btn-play').click();
    await settle(page);
    assert.deepEqual(await now(), { foot: 'Установка сборки…', text: 'Подготовка к запуску…', bar: '', working: true, animation: 'bar-working' });
    const steps = [
      [{ text: 'Загрузка Java · 0%', value: 62, max: 100 }, { foot: 'Установка сборки…', bar: '62%', working: true }],
      [{ text: 'Загрузка Java · 100% · 29 / 29 МБ · 80.0 МБ/с', value: 70, max: 100 }, { foot: 'Установка сборки…', bar: '70%', working: true }],
      [{ text: 'Установка Forge…', value: 95, max: 100 }, { foot: 'Установка сборки…', bar: '95%', working: true }],
      // The install is over; the footer waits for the state that says the pack is ready.
      [{ text: 'Готово. Можно играть.', value: 98, max: 100 }, { foot: 'Установка сборки…', bar: '98%', working: true }],
      [{ text: 'Запуск игры…', value: 99, max: 100 }, { foot: 'Обновлений не требуется', bar: '99%', working: true }],
      [{ text: 'Игра запущена', value: 99, max: 100 }, { foot: 'Обновлений не требуется', bar: '0%', working: false }],
    ];
    for (const [ev, want] of steps) {
      await emit(page, 'launcher-progress', ev);
      if (ev.value === 95) {
        // A state sent during the install leaves the footer on the install.
        await emit(page, 'launcher-state', { ...fresh, site_url: env.server.origin });
      }
      if (ev.text === 'Запуск игры…') {
        await emit(page, 'launcher-state', { ...loadState('logged-in'), site_url: env.server.origin });
      }
      const got = await now();
      for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, ev.text + ' ' + k);
    }
    // A repair shows its own words and a failure stops the bar.
    page.removeAllListeners('dialog');
    page.on('dialog', (d) => d.accept());
    await page.evaluate(() => show('settings'));
    await page.locator('#btn-reinstall').click();
    await settle(page);
    await emit(page, 'launcher-progress', { text: 'Загрузка сборки · 0%', value: 1, max: 100 });
    assert.deepEqual([(await now()).foot, (await now()).working], ['Обновление сборки…', true]);
    await emit(page, 'launcher-progress', { text: 'Нет связи с 127.0.0.1', value: 0, max: 100 });
    assert.deepEqual([(await now()).foot, (await now()).working, (await now()).bar], ['Обновлений не требуется', false, '0%']);
    await page.close();
  });
});

describe('a stalled download', () => {
  // The file host stops answering, or never answers at all: no progress comes, and after a few
  // seconds a line that waits for the network says so, in place of any speed; the next progress
  // brings the speed back. Work on the machine shows its own line and never claims the wait.
  test('a download line names the wait for the server when nothing arrives for 5 s', async () => {
    const { page } = await openPage(env, { state: loadState('logged-in'), clock: true });
    const line = () => page.locator('#progress-text').textContent();
    const cases = [
      // [event text, whether the event waits for the network, the line after 5 s without progress]
      ['Загрузка Java · 48% · 14 / 29 МБ · 2.1 МБ/с', true, 'Загрузка Java · 48% · 14 / 29 МБ · жду ответа сервера…'],
      ['Загрузка сборки · 7% · 640 КБ/с', true, 'Загрузка сборки · 7% · жду ответа сервера…'],
      ['Загрузка ресурсов · 3 МБ · 12 Б/с', true, 'Загрузка ресурсов · 3 МБ · жду ответа сервера…'],
      // A line that catches up after a restart, below the figure it shows.
      ['Загрузка сборки · 80% · повтор… · 2.0 МБ/с', true, 'Загрузка сборки · 80% · жду ответа сервера…'],
      // A host that accepts and never answers: the stage's start is all that came.
      ['Загрузка Java · 0%', true, 'Загрузка Java · 0% · жду ответа сервера…'],
      ['Загрузка authlib-injector…', true, 'Загрузка authlib-injector… · жду ответа сервера…'],
      // Work on the machine: Java unpacked after its download, the pack unpacked, the installer.
      ['Загрузка Java · 100% · 3.1 МБ/с', false, 'Загрузка Java · 100% · 3.1 МБ/с'],
      ['Распаковка сборки · 40%', false, 'Распаковка сборки · 40%'],
      ['Установка Forge…', false, 'Установка Forge…'],
    ];
    for (const [text, network, stalled] of cases) {
      await emit(page, 'launcher-progress', network ? { text, value: 50, max: 100, network } : { text, value: 50, max: 100 });
      await page.clock.runFor(4900);
      assert.equal(await line(), text, 'within 5 s');
      await page.clock.runFor(100);
      assert.equal(await line(), stalled, text);
      await page.clock.runFor(10000);
      assert.equal(await line(), stalled, text + ', later');
    }
    // Progress keeps coming: the speed stays; once bytes come again after a stall, so does it.
    await emit(page, 'launcher-progress', { text: 'Загрузка Java · 48% · 14 / 29 МБ · 0.1 МБ/с', value: 66, max: 100, network: true });
    for (let i = 0; i < 3; i++) {
      await page.clock.runFor(3000);
      await emit(page, 'launcher-progress', { text: 'Загрузка Java · 49% · 14 / 29 МБ · 0.2 МБ/с', value: 66, max: 100, network: true });
    }
    assert.equal(await line(), 'Загрузка Java · 49% · 14 / 29 МБ · 0.2 МБ/с');
    // A restart catching up: the figure holds for longer than the watch, the bytes keep coming.
    for (let i = 0; i < 5; i++) {
      await emit(page, 'launcher-progress', { text: 'Загрузка Java · 49% · повтор… · 2.0 МБ/с', value: 66, max: 100, network: true });
      await page.clock.runFor(3000);
    }
    assert.equal(await line(), 'Загрузка Java · 49% · повтор… · 2.0 МБ/с');
    await page.clock.runFor(2000);
    assert.equal(await line(), 'Загрузка Java · 49% · жду ответа сервера…');
    // A failure or the end of the job replaces the line before the watch fires: it stays.
    await emit(page, 'launcher-progress', { text: 'Нет связи с 127.0.0.1', value: 0, max: 100 });
    await page.clock.runFor(10000);
    assert.equal(await line(), 'Нет связи с 127.0.0.1');
    await page.close();
  });
});

describe('play, repair and clearing', () => {
  test('play saves the memory first, marks the button for a pack that is not ready, then plays', async () => {
    const cases = [
      ['logged-in', '', '▶ Играть'],
      ['needs-repair', 'update', 'Обновление'],
      ['logged-out', null, null],
    ];
    for (const [fixture, busy, button] of cases) {
      const state = fixture === 'logged-out' ? loadState('logged-out') : loadState(fixture);
      if (fixture === 'needs-repair') state.installed_version = '0.13.10';
      const { page } = await openPage(env, { state, replies: { play: { ok: true } }, held: ['settings'] });
      await page.locator('#btn-play').click();
      await settle(page);
      if (busy === null) {
        // Not logged in: the profile view asks for a login; nothing is sent.
        assert.equal(await page.locator('#tab-profile').isVisible(), true);
        assert.equal(await page.locator('#auth-state').textContent(), 'Сначала войди в аккаунт с сайта');
        assert.deepEqual(await calls(page, 'settings'), []);
        await page.close();
        continue;
      }
      // Nothing is played before the memory setting is answered.
      assert.deepEqual((await calls(page, 'settings')).map((c) => c.args), [{ payload: { ram_gb: state.ram_gb } }]);
      assert.deepEqual(await calls(page, 'play'), []);
      await page.evaluate(() => window.__fake.settle('settings', 0, { ok: true, state: { bogus: true } }));
      await settle(page);
      assert.deepEqual((await calls(page, 'play')).map((c) => c.args), [{}]);
      const got = await look(page);
      assert.deepEqual([got.busy, got.button, got.text], [busy, button, 'Подготовка к запуску…'], fixture);
      assert.equal(await page.evaluate(() => STATE.bogus), undefined, 'the settings answer is not applied');
      await page.close();
    }
  });

  test('a fresh pack downloads; a refused play releases the button and shows the text', async () => {
    const state = { ...loadState('logged-in'), ready: false, installed_version: '' };
    const { page } = await openPage(env, { state, held: ['play'] });
    await page.locator('#btn-play').click();
    await page.waitForFunction(() => window.__fake.pendingCount('play') === 1);
    assert.deepEqual([(await look(page)).busy, (await look(page)).button], ['download', 'Загрузка']);
    await page.evaluate(() => window.__fake.reject('play', 0, 'Уже идёт установка или запуск'));
    await settle(page);
    assert.deepEqual(await look(page), { busy: '', button: '▶ Загрузить', disabled: false, cls: false, text: 'Уже идёт установка или запуск', bar: '' });
    await page.close();
  });

  test('repair and clearing ask first; refusals show their text', async () => {
    const { page } = await openPage(env, { state: loadState('logged-in'), held: ['reinstall', 'clear_files'] });
    const questions = [];
    page.removeAllListeners('dialog');
    let accept = false;
    page.on('dialog', (d) => {
      questions.push(d.message());
      return accept ? d.accept() : d.dismiss();
    });
    await page.evaluate(() => show('settings'));
    await page.locator('#btn-reinstall').click();
    await page.locator('#btn-clear').click();
    await settle(page);
    assert.deepEqual([await calls(page, 'reinstall'), await calls(page, 'clear_files')], [[], []], 'cancelled: nothing sent');
    assert.deepEqual(questions, [
      'Скачать сборку заново?',
      'Удалить моды и служебные файлы сборки?\n\nМиры, скриншоты, карты и метки Xaero/JourneyMap, настройки (options.txt), список серверов, ресурспаки и шейдеры останутся.\nПри следующем «Играть» файлы сборки поставятся заново.',
    ]);
    accept = true;
    await page.locator('#btn-reinstall').click();
    await settle(page);
    assert.deepEqual([(await look(page)).busy, (await look(page)).button], ['update', 'Обновление']);
    await page.evaluate(() => window.__fake.reject('reinstall', 0, 'Это тестовая карточка, файлов у неё нет'));
    await settle(page);
    assert.deepEqual([(await look(page)).busy, (await look(page)).button, (await look(page)).text], ['', '▶ Играть', 'Это тестовая карточка, файлов у неё нет']);

    await page.locator('#btn-clear').click();
    await settle(page);
    assert.equal((await look(page)).busy, '', 'clearing leaves the play button alone');
    const cleared = { ...loadState('logged-in'), ready: false, installed_version: '', site_url: env.server.origin };
    await page.evaluate((s) => window.__fake.settle('clear_files', 0, { ok: true, removed: 42, state: s }), cleared);
    await settle(page);
    assert.equal((await look(page)).text, 'Файлы сборки удалены: 42');
    assert.equal((await look(page)).button, '▶ Загрузить', 'the answer state is applied');
    await page.locator('#btn-clear').click();
    await settle(page);
    await page.evaluate(() => window.__fake.reject('clear_files', 1, 'Сейчас идёт установка, обновление или игра — дождись окончания'));
    await settle(page);
    assert.equal((await look(page)).text, 'Сейчас идёт установка, обновление или игра — дождись окончания');
    await page.close();
  });
});

describe('auto-play', () => {
  test('fires once per page load, only when every condition holds', async () => {
    const ready = { ...loadState('logged-in'), auto_play: true };
    const { page } = await openPage(env, { state: { ...ready, game_running: true }, replies: { play: { ok: true } } });
    assert.deepEqual(await calls(page, 'play'), [], 'not while the game runs');
    for (const s of [{ ...ready, logged_in: false }, { ...ready, ready: false }, { ...ready, auto_play: false }]) {
      await page.evaluate((x) => applyState(x), { ...s, site_url: env.server.origin });
      await settle(page);
    }
    assert.deepEqual(await calls(page, 'play'), []);
    await page.evaluate((x) => applyState(x), { ...ready, site_url: env.server.origin });
    await settle(page);
    await page.evaluate((x) => applyState(x), { ...ready, site_url: env.server.origin });
    await settle(page);
    assert.equal((await calls(page, 'play')).length, 1);
    await page.close();
  });
});
