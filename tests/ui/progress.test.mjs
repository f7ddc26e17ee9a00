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
