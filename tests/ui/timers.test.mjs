// Polling and animation timers on a fake clock, and the mods list's newest-answer rule.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { calls, flush, loadState, openPage, settle, setup } from './harness.mjs';

let env;
before(async () => {
  env = await setup();
});
after(() => env.teardown());

const count = async (page, cmd) => (await calls(page, cmd)).length;

describe('site badge', () => {
  test('animates while the first check runs, then polls every 20 s', async () => {
    const { page } = await openPage(env, { clock: true, held: ['site_link'] });
    const badge = () =>
      page.evaluate(() => [document.getElementById('site-net').className, document.getElementById('site-net-label').textContent]);
    assert.deepEqual(await badge(), ['net wait', 'ПРОВЕРКА.']);
    const frames = [];
    for (let i = 0; i < 4; i++) {
      await page.clock.runFor(400);
      frames.push((await badge())[1]);
    }
    assert.deepEqual(frames, ['ПРОВЕРКА..', 'ПРОВЕРКА...', 'ПРОВЕРКА', 'ПРОВЕРКА.']);
    await page.evaluate(() => window.__fake.settle('site_link', 0, { ok: true, online: true }));
    await flush(page);
    assert.deepEqual(await badge(), ['net', 'ЛАУНЧЕР В СЕТИ']);
    await page.clock.runFor(2000);
    assert.deepEqual(await badge(), ['net', 'ЛАУНЧЕР В СЕТИ'], 'the animation has stopped');
    assert.equal(await count(page, 'site_link'), 1);
    await page.clock.runFor(20000 - 3600 - 1);
    assert.equal(await count(page, 'site_link'), 1);
    await page.clock.runFor(1);
    assert.equal(await count(page, 'site_link'), 2);
    // Anything but "online": true, and a failure, count as offline.
    for (const [i, answer] of [[1, { ok: true, online: 'yes' }], [2, null]]) {
      if (i === 2) {
        await page.clock.runFor(20000);
        await page.evaluate(() => window.__fake.reject('site_link', 2, 'сеть недоступна'));
      } else {
        await page.evaluate(([n, a]) => window.__fake.settle('site_link', n, a), [i, answer]);
      }
      await flush(page);
      assert.deepEqual(await badge(), ['net off', 'ЛАУНЧЕР НЕ В СЕТИ']);
    }
    await page.close();
  });
});

describe('server status', () => {
  test('20 s after success, 4 s after a miss until five in a row, then 20 s', async () => {
    const { page } = await openPage(env, { clock: true, held: ['server_status'] });
    let answered = 0;
    const answer = async (online) => {
      const index = answered++;
      if (online === 'reject') await page.evaluate((i) => window.__fake.reject('server_status', i, 'нет ответа'), index);
      else await page.evaluate(([i, a]) => window.__fake.settle('server_status', i, a), [index, online ? { ok: true, online: true, players: 7, max: 50, ping: 31 } : { ok: false, online: false, error: 'x' }]);
      await flush(page);
    };
    // Moves time on and reports whether exactly one new poll happened right at `ms`.
    const pollAfter = async (ms) => {
      const before = await count(page, 'server_status');
      await page.clock.runFor(ms - 1);
      const early = await count(page, 'server_status');
      await page.clock.runFor(1);
      return [early - before, (await count(page, 'server_status')) - before];
    };
    const line = () =>
      page.evaluate(() => ['online', 'players', 'ping'].map((id) => document.getElementById(id).textContent).concat(document.getElementById('online').className));

    assert.equal(await count(page, 'server_status'), 1, 'the applied state polls at once');
    await answer(true);
    assert.deepEqual(await line(), ['Онлайн', '7 / 50 игроков', '31 мс', 'status']);
    assert.deepEqual(await pollAfter(20000), [0, 1]);
    await answer('reject');
    assert.deepEqual(await line(), ['Недоступен', '', '—', 'status off']);
    for (let miss = 2; miss <= 5; miss++) {
      assert.deepEqual(await pollAfter(4000), [0, 1], 'miss ' + (miss - 1));
      await answer(false);
    }
    assert.equal(await page.evaluate(() => serverMiss), 5);
    assert.deepEqual(await pollAfter(20000), [0, 1], 'after five misses');
    await answer(true);
    assert.equal(await page.evaluate(() => serverMiss), 0);

    // A new state polls at once; the poll it schedules replaces the pending one.
    await page.clock.runFor(5000);
    await page.evaluate((s) => applyState(s), { ...loadState('logged-out'), site_url: env.server.origin });
    assert.equal(await count(page, 'server_status'), answered + 1);
    await answer(true);
    assert.deepEqual(await pollAfter(15000), [0, 0], 'the old poll was cancelled');
    assert.deepEqual(await pollAfter(5000), [0, 1]);
    await page.close();
  });
});

describe('server card across states', () => {
  test('a state keeps the last answer for the same address; a new address starts afresh', async () => {
    const { page } = await openPage(env, { clock: true, held: ['server_status'] });
    const line = () => page.evaluate(() => ['online', 'players', 'ping'].map((id) => document.getElementById(id).textContent));
    const online = { ok: true, online: true, players: 7, max: 50, ping: 31 };
    const state = (server_ip) => ({ ...loadState('logged-out'), site_url: env.server.origin, server_ip });
    await page.evaluate((a) => window.__fake.settle('server_status', 0, a), online);
    await flush(page);
    assert.deepEqual(await line(), ['Онлайн', '7 / 50 игроков', '31 мс']);

    // A click, a sign-in, a game start: each state polls at once, and the card keeps its answer
    // while that poll runs.
    await page.evaluate((s) => applyState(s), state('127.0.0.1'));
    assert.equal(await count(page, 'server_status'), 2);
    assert.deepEqual(await line(), ['Онлайн', '7 / 50 игроков', '31 мс']);
    await page.evaluate(() => window.__fake.settle('server_status', 1, { ok: true, online: true, players: 8, max: 50, ping: 30 }));
    await flush(page);
    assert.deepEqual(await line(), ['Онлайн', '8 / 50 игроков', '30 мс']);

    // Another server: the card starts afresh, and the old address's late answer is dropped.
    await page.evaluate((s) => applyState(s), state('127.0.0.1'));
    await page.evaluate((s) => applyState(s), state('127.0.0.2'));
    assert.deepEqual(await line(), ['Недоступен', '', '—']);
    await page.evaluate((a) => window.__fake.settle('server_status', 2, a), online);
    await flush(page);
    assert.deepEqual(await line(), ['Недоступен', '', '—']);
    await page.evaluate(() => window.__fake.settle('server_status', 3, { ok: false, online: false, error: 'x' }));
    await flush(page);
    assert.deepEqual(await line(), ['Недоступен', '', '—']);
    assert.equal(await page.evaluate(() => serverMiss), 1);
    await page.close();
  });
});

// The address is the host and the port: a new port on the same host is another server, and its
// late answer never stands for the first one.
describe('server card across a port change', () => {
  test('a new port starts afresh; the silent port\'s late miss is dropped once the first is back', async () => {
    const { page } = await openPage(env, { clock: true, held: ['server_status'] });
    const line = () => page.evaluate(() => ['online', 'players', 'ping'].map((id) => document.getElementById(id).textContent));
    const online = { ok: true, online: true, players: 3, max: 20, ping: 12 };
    const offline = { ok: false, online: false, error: 'x' };
    const state = (server_port) => ({ ...loadState('logged-out'), site_url: env.server.origin, server_ip: '127.0.0.1', server_port });
    await page.evaluate((s) => applyState(s), state(25784));
    await page.evaluate((a) => window.__fake.settle('server_status', 1, a), online);
    await flush(page);
    assert.deepEqual(await line(), ['Онлайн', '3 / 20 игроков', '12 мс']);

    await page.evaluate((s) => applyState(s), state(25785));
    assert.deepEqual(await line(), ['Недоступен', '', '—'], 'another port is not the running server');
    await page.evaluate((s) => applyState(s), state(25784));
    await page.evaluate((a) => window.__fake.settle('server_status', 3, a), online);
    await flush(page);
    await page.evaluate((a) => window.__fake.settle('server_status', 2, a), offline);
    await flush(page);
    assert.deepEqual(await line(), ['Онлайн', '3 / 20 игроков', '12 мс'], "the silent port's answer is dropped");
    assert.equal(await page.evaluate(() => serverMiss), 0);
    await page.close();
  });
});

describe('mods list', () => {
  test('only the newest request is shown, whatever order the answers come in', async () => {
    const { page } = await openPage(env, { held: ['mods'] });
    await page.evaluate(() => show('mods'));
    await page.locator('#mod-search').pressSequentially('jei');
    await settle(page);
    const qs = (await calls(page, 'mods')).map((c) => c.args.q);
    assert.deepEqual(qs, ['', 'j', 'je', 'jei']);
    assert.equal(await page.locator('#mod-list').textContent(), 'Читаю список модов…');
    const entry = (name, bytes) => ({ name, file: name + '.jar', bytes, mtime: 0, version: '1.0', description: '', author: '' });
    // newest first, then the older ones
    await page.evaluate((e) => window.__fake.settle('mods', 3, { ok: true, mods: [e], total: 1, bytes: 2048 }), entry('JEI', 2048));
    await page.evaluate(
      (e) => window.__fake.settle('mods', 1, { ok: true, mods: e, total: 2, bytes: 9 }),
      [entry('JourneyMap', 4), entry('Jade', 5)],
    );
    await page.evaluate(() => window.__fake.reject('mods', 2, 'ошибка'));
    await page.evaluate(() => window.__fake.settle('mods', 0, { ok: true, mods: [], total: 0, bytes: 0 }));
    await settle(page);
    assert.deepEqual(await page.locator('#mod-list .mod-text b').allTextContents(), ['JEI']);
    assert.deepEqual(
      await page.evaluate(() => ['mod-count', 'mod-total', 'mod-size'].map((id) => document.getElementById(id).textContent)),
      ['1', '1 мод', '2 КБ'],
    );
    await page.close();
  });
});

describe('mods search', () => {
  test('a search that matches nothing says so; an empty list without a search still asks for the install', async () => {
    const { page } = await openPage(env, { replies: { mods: { ok: true, mods: [], total: 0, bytes: 0 } } });
    const list = () => page.locator('#mod-list').textContent();
    await page.evaluate(() => show('mods'));
    await settle(page);
    assert.equal(await list(), 'Моды появятся после установки сборки.');
    await page.locator('#mod-search').pressSequentially('zzz');
    await settle(page);
    assert.equal(await list(), 'По запросу «zzz» модов не найдено.');
    assert.equal(await page.locator('#mod-total').textContent(), '0 модов');
    await page.locator('#mod-search').fill('<b>');
    await settle(page);
    assert.equal(await list(), 'По запросу «<b>» модов не найдено.', 'the query is shown as text');
    await page.close();
  });
});
