// What the page sends: the request routes, the controls' commands and arguments, the account
// flows, the window operations and the page without a bridge.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { calls, loadState, openPage, settle, setup } from './harness.mjs';

let env;
before(async () => {
  env = await setup();
});
after(() => env.teardown());

const sent = (page) =>
  page.evaluate(() => window.__fake.calls.filter((c) => !c.cmd.startsWith('plugin:event')).map((c) => [c.cmd, c.args]));

async function sentAfter(page, action) {
  const before = (await sent(page)).length;
  await action();
  await settle(page);
  return (await sent(page)).slice(before);
}

describe('api maps routes onto commands', () => {
  test('every route, its arguments and their defaults', async () => {
    const { page } = await openPage(env, {
      replies: Object.fromEntries(
        ['play', 'reinstall', 'open_data', 'clear_files', 'window_action', 'account_login', 'account_logout', 'account_upload_skin', 'open_site'].map(
          (c) => [c, { ok: true }],
        ),
      ),
    });
    const routes = [
      ['/api/state', null, 'state', {}],
      ['/api/settings', { fullscreen: true }, 'settings', { payload: { fullscreen: true } }],
      ['/api/settings', null, 'settings', { payload: {} }],
      ['/api/play', null, 'play', {}],
      ['/api/reinstall', null, 'reinstall', {}],
      ['/api/open-data', null, 'open_data', {}],
      ['/api/clear-files', null, 'clear_files', {}],
      ['/api/mods?q=' + encodeURIComponent('Мод & co'), null, 'mods', { q: 'Мод & co' }],
      ['/api/mods', null, 'mods', { q: '' }],
      ['/api/window', { action: 'close' }, 'window_action', { action: 'close' }],
      ['/api/window', null, 'window_action', { action: '' }],
      ['/api/server', null, 'server_status', {}],
      ['/api/site-link', null, 'site_link', {}],
      ['/api/login', { nick: 'Steve', password: 'p w' }, 'account_login', { nick: 'Steve', password: 'p w' }],
      ['/api/login', null, 'account_login', { nick: '', password: '' }],
      ['/api/logout', null, 'account_logout', {}],
      ['/api/upload-skin', { filename: 'a.png', data_base64: 'QUJD' }, 'account_upload_skin', { filename: 'a.png', dataBase64: 'QUJD' }],
      ['/api/upload-skin', null, 'account_upload_skin', { filename: 'skin.png', dataBase64: '' }],
      ['/api/open-site', { url: 'https://x/register.php' }, 'open_site', { url: 'https://x/register.php' }],
      ['/api/open-site', null, 'open_site', { url: '' }],
    ];
    for (const [route, body, cmd, args] of routes) {
      const got = await sentAfter(page, () =>
        page.evaluate(([r, b]) => api(r, b ? { method: 'POST', body: JSON.stringify(b) } : undefined), [route, body]),
      );
      assert.deepEqual(got, [[cmd, args]], route);
    }
    // Unknown routes, among them the pack-update command the page never calls, reach no command.
    for (const route of ['/api/pack-update', '/api/State', '/api/mods/x']) {
      const got = await sentAfter(page, async () => {
        const err = await page.evaluate((r) => api(r).then(() => 'resolved', (e) => e.message), route);
        assert.equal(err, 'Нет команды', route);
      });
      assert.deepEqual(got, [], route);
    }
    await page.close();
  });

  test('a rejected command rejects the call with its text', async () => {
    const { page } = await openPage(env, { failures: { open_data: 'Папка не открылась' } });
    assert.equal(await page.evaluate(() => api('/api/open-data').catch((e) => e)), 'Папка не открылась');
    await page.close();
  });
});

describe('controls send their commands', () => {
  test('settings controls, folder and registration link', async () => {
    const state = loadState('logged-in');
    const { page } = await openPage(env, { state, replies: { open_data: { ok: true }, open_site: null } });
    await page.evaluate(() => show('settings'));
    const cases = [
      [() => page.locator('#java-pick').selectOption(''), ['settings', { payload: { java_path: '' } }]],
      [
        async () => {
          await page.locator('#jvm-args').fill('-Xss4m -Dfoo="a b"');
          await page.locator('#jvm-args').press('Tab');
        },
        ['settings', { payload: { jvm_args: '-Xss4m -Dfoo="a b"' } }],
      ],
      [() => page.locator('label.tog', { has: page.locator('#tog-full') }).click(), ['settings', { payload: { fullscreen: false } }]],
      [() => page.locator('label.tog', { has: page.locator('#tog-auto') }).click(), ['settings', { payload: { auto_play: true } }]],
      [() => page.locator('label.tog', { has: page.locator('#tog-min') }).click(), ['settings', { payload: { minimize_on_play: false } }]],
      [() => page.locator('label.tog', { has: page.locator('#tog-join') }).click(), ['settings', { payload: { auto_join: false } }]],
      [() => page.locator('#btn-folder').click(), ['open_data', {}]],
    ];
    for (const [act, want] of cases) assert.deepEqual(await sentAfter(page, act), [want]);
    await page.evaluate(() => show('profile'));
    await page.evaluate(() => document.getElementById('tab-profile').classList.remove('filled'));
    const nav = await sentAfter(page, () => page.locator('#site-link').click());
    assert.deepEqual(nav, [['open_site', { url: env.server.origin + '/register.php' }]]);
    assert.equal(page.url(), env.server.origin + '/index.html', 'the click does not navigate');
    await page.close();
  });

  // The folder's refusal is shown in the footer's line; the site link stays silent on failure.
  test('a refused folder says why; a refused site link says nothing', async () => {
    const refusal = 'Не удалось открыть папку: программа не найдена';
    const { page } = await openPage(env, { state: loadState('logged-in'), failures: { open_data: refusal, open_site: 'Ссылка отклонена' } });
    await page.evaluate(() => show('settings'));
    await page.locator('#btn-folder').click();
    await settle(page);
    assert.equal(await page.locator('#progress-text').textContent(), refusal);
    await page.evaluate(() => setLine('progress-text', ''));
    await page.evaluate(() => show('profile'));
    await page.evaluate(() => document.getElementById('tab-profile').classList.remove('filled'));
    await page.locator('#site-link').click();
    await settle(page);
    assert.equal(await page.locator('#progress-text').textContent(), '');
    await page.close();
  });

  test('a refused setting shows its text in the progress line and applies nothing', async () => {
    const { page } = await openPage(env, { state: loadState('logged-in'), failures: { settings: 'Неверный путь к Java' } });
    await page.evaluate(() => show('settings'));
    await page.locator('#java-pick').selectOption('');
    await settle(page);
    assert.equal(await page.locator('#progress-text').textContent(), 'Неверный путь к Java');
    await page.close();
  });

  test('a successful save replaces a refusal in the progress line, and only its own text', async () => {
    const refusal = 'Аргумент JVM запрещён из соображений безопасности: -javaagent:x.jar';
    const { page } = await openPage(env, { state: loadState('logged-in'), failures: { settings: refusal } });
    await page.evaluate(() => show('settings'));
    const jvm = page.locator('#jvm-args');
    await jvm.fill('-javaagent:x.jar');
    await jvm.blur();
    await settle(page);
    assert.equal(await page.locator('#progress-text').textContent(), refusal);
    // The player corrects the field and it saves; other tabs show the footer too.
    await page.evaluate(() => window.__fake.reply('settings', { ok: true }));
    await jvm.fill('-XX:+UseG1GC');
    await jvm.blur();
    await settle(page);
    await page.evaluate(() => show('news'));
    assert.deepEqual(await page.locator('#progress-text').evaluate((el) => [el.textContent, el.title]), ['', '']);

    // A line written since the refusal (here a download's progress) is not the save's to clear.
    await page.evaluate((t) => window.__fake.fail('settings', t), refusal);
    await page.locator('#tog-full').evaluate((el) => el.click());
    await settle(page);
    await page.evaluate(() => window.__fake.emit('launcher-progress', { text: 'Моды: 3 из 9', value: 40, max: 100 }));
    await page.evaluate(() => window.__fake.reply('settings', { ok: true }));
    await page.locator('#tog-full').evaluate((el) => el.click());
    await settle(page);
    assert.equal(await page.locator('#progress-text').textContent(), 'Моды: 3 из 9');
    await page.close();
  });

  test('tabs, account card and back button', async () => {
    const { page } = await openPage(env, { replies: { mods: { ok: true, mods: [], total: 0, bytes: 0 } } });
    const shown = () =>
      page.evaluate(() => [
        [...document.querySelectorAll('.view.on')].map((v) => v.id),
        [...document.querySelectorAll('.sidebar .on')].map((b) => b.dataset.tab),
      ]);
    assert.deepEqual(await shown(), [['tab-home'], ['home']]);
    const mods = await sentAfter(page, () => page.locator('.sidebar [data-tab="mods"]').click());
    assert.deepEqual(mods, [['mods', { q: '' }]], 'the mods tab loads the list');
    assert.deepEqual(await shown(), [['tab-mods'], ['mods']]);
    await page.locator('.sidebar [data-tab="settings"]').click();
    assert.deepEqual(await shown(), [['tab-settings'], ['settings']]);
    await page.locator('.sidebar [data-tab="home"]').click();
    await page.locator('#open-profile').click();
    assert.deepEqual(await shown(), [['tab-profile'], []]);
    await page.locator('#tab-profile .back').click();
    assert.deepEqual(await shown(), [['tab-home'], ['home']]);
    await page.close();
  });
});

describe('window operations', () => {
  test('title-bar buttons use the bridge window; drag region drags except on buttons', async () => {
    const { page } = await openPage(env);
    const windowCalls = async (act) => {
      const before = (await calls(page)).length;
      await act();
      await settle(page);
      return (await calls(page)).slice(before).map((c) => [c.cmd, c.args]);
    };
    assert.deepEqual(await windowCalls(() => page.locator('#btn-min').click()), [['plugin:window|minimize', { label: 'main' }]]);
    assert.deepEqual(await windowCalls(() => page.locator('#btn-max').click()), [['plugin:window|toggle_maximize', { label: 'main' }]]);
    assert.deepEqual(await windowCalls(() => page.locator('#btn-close').click()), [['plugin:window|close', { label: 'main' }]]);
    assert.deepEqual(await windowCalls(() => page.evaluate(() => win('drag'))), [['plugin:window|start_dragging', { label: 'main' }]]);
    const box = await page.locator('.titlebar').boundingBox();
    assert.deepEqual(
      await windowCalls(() => page.mouse.click(box.x + box.width / 2, box.y + box.height / 2)),
      [['plugin:window|start_dragging', { label: 'main' }]],
    );
    await page.close();
  });

  test('without the bridge window, window_action is the fallback and its refusals are ignored', async () => {
    const { page, errors } = await openPage(env, { parts: { window: false }, failures: { window_action: 'окно не найдено' } });
    const got = await sentAfter(page, async () => {
      await page.locator('#btn-min').click();
      await page.locator('#btn-max').click();
      await page.locator('#btn-close').click();
    });
    assert.deepEqual(got, [
      ['window_action', { action: 'minimize' }],
      ['window_action', { action: 'toggle-max' }],
      ['window_action', { action: 'close' }],
    ]);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('account', () => {
  test('login: trimmed nick, password as typed, busy button, state applied', async () => {
    const { page } = await openPage(env, { held: ['account_login'] });
    await page.locator('#open-profile').click();
    await page.locator('#nick').fill('  Steve ');
    await page.locator('#password').fill(' pa ss ');
    await page.locator('#password').press('Enter');
    await page.locator('#btn-login').click({ force: true }); // ignored while busy
    await settle(page);
    assert.deepEqual(await calls(page, 'account_login').then((c) => c.map((x) => x.args)), [{ nick: 'Steve', password: ' pa ss ' }]);
    assert.deepEqual(
      await page.evaluate(() => [document.getElementById('btn-login').disabled, document.getElementById('btn-login').textContent, document.getElementById('auth-state').textContent]),
      [true, 'Вход…', 'Вход…'],
    );
    await page.evaluate((s) => window.__fake.settle('account_login', 0, { ok: true, state: s }), loadState('logged-in'));
    await settle(page);
    assert.deepEqual(
      await page.evaluate(() => [
        document.getElementById('btn-login').disabled,
        document.getElementById('btn-login').textContent,
        document.getElementById('password').value,
        document.getElementById('auth-state').textContent,
        document.getElementById('tab-profile').classList.contains('filled'),
      ]),
      [false, 'Войти', '', 'Вход выполнен', true],
    );
    await page.close();
  });

  test('login and logout refusals: the error text, or the fallback for an empty one', async () => {
    const { page } = await openPage(env, { held: ['account_login', 'account_logout'] });
    await page.locator('#open-profile').click();
    await page.locator('#nick').fill('Steve');
    const cases = [
      ['account_login', 0, 'Неверный ник или пароль', 'Неверный ник или пароль'],
      ['account_login', 1, '', 'Ошибка входа'],
      ['account_logout', 0, 'Сервер недоступен', 'Сервер недоступен'],
      ['account_logout', 1, '', 'Ошибка выхода'],
    ];
    for (const [cmd, index, error, shown] of cases) {
      if (cmd === 'account_login') await page.locator('#btn-login').click();
      else await page.evaluate(() => document.getElementById('btn-logout').click());
      await settle(page);
      if (cmd === 'account_logout') assert.equal(await page.locator('#btn-logout').isDisabled(), true);
      await page.evaluate(([c, i, e]) => window.__fake.reject(c, i, e), [cmd, index, error]);
      await settle(page);
      assert.equal(await page.locator('#auth-state').textContent(), shown);
      assert.equal(await page.locator(cmd === 'account_login' ? '#btn-login' : '#btn-logout').isDisabled(), false);
    }
    await page.close();
  });

  test('logout applies the answer state', async () => {
    const { page } = await openPage(env, { state: loadState('logged-in'), replies: { account_logout: { ok: true, state: loadState('logged-out') } } });
    await page.locator('#open-profile').click();
    await page.locator('#btn-logout').click();
    await settle(page);
    assert.equal(await page.locator('#auth-state').textContent(), 'Нет входа');
    assert.equal(await page.locator('#tab-profile').getAttribute('class'), 'view pad on');
    await page.close();
  });

  test('skin upload sends the file name and Base64 data; refusals and logged-out', async () => {
    const bytes = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0, 1, 2, 250, 255]);
    const { page } = await openPage(env, {
      state: loadState('logged-in'),
      replies: { account_upload_skin: { ok: true, url: 'x', state: loadState('logged-in') } },
    });
    await page.locator('#open-profile').click();
    await page.evaluate(() => {
      window.__statuses = [];
      new MutationObserver(() => window.__statuses.push(document.getElementById('skin-status').textContent)).observe(
        document.getElementById('skin-status'),
        { childList: true, characterData: true, subtree: true },
      );
    });
    const chooser = page.waitForEvent('filechooser');
    await page.locator('#btn-skin').click();
    await (await chooser).setFiles({ name: 'my skin.png', mimeType: 'image/png', buffer: bytes });
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'account_upload_skin'));
    await settle(page);
    assert.deepEqual(await calls(page, 'account_upload_skin').then((c) => c.map((x) => x.args)), [
      { filename: 'my skin.png', dataBase64: bytes.toString('base64') },
    ]);
    // The status is set after the state is applied; the fresh look-up of the skin it starts
    // reports on its own later.
    const statuses = await page.evaluate(() => window.__statuses);
    const at = statuses.lastIndexOf('Скин на сайте. В игре после перезахода.');
    assert.ok(at >= 0 && statuses.slice(0, at).includes('Загрузка скина...'), statuses.join(' | '));

    await page.evaluate(() => window.__fake.fail('account_upload_skin', ''));
    await page.locator('#skin-file').setInputFiles({ name: 'b.png', mimeType: 'image/png', buffer: bytes });
    await page.waitForFunction(() => document.getElementById('skin-status').textContent === 'Скин не загрузился');

    await page.evaluate((s) => applyState(s), loadState('logged-out'));
    const before = (await calls(page, 'account_upload_skin')).length;
    await page.locator('#skin-file').setInputFiles({ name: 'c.png', mimeType: 'image/png', buffer: bytes });
    await settle(page);
    assert.equal(await page.locator('#skin-status').textContent(), 'Сначала войди в аккаунт');
    assert.equal((await calls(page, 'account_upload_skin')).length, before);
    await page.close();
  });
});

describe('start-up', () => {
  test('listens to the four events, asks for the state, polls the site link', async () => {
    const { page } = await openPage(env);
    assert.deepEqual(await page.evaluate(() => window.__fake.listening()), [
      'launcher-progress',
      'launcher-state',
      'pack-update',
      'launcher-update',
    ]);
    const cmds = (await sent(page)).map((c) => c[0]);
    assert.deepEqual(cmds.slice(0, 2), ['state', 'site_link']);
    assert.equal(cmds.includes('pack_update'), false);
    await page.close();
  });

  test('until the first state arrives the page shows its built-in texts; narrow windows have no sidebar', async () => {
    const { page } = await openPage(env, { held: ['state', 'site_link'], viewport: { width: 900, height: 560 } });
    const got = await page.evaluate(() =>
      ['pack-title', 'chip-mc', 'mod-ver', 'launcher-version', 'foot-title', 'btn-play', 'online'].map(
        (id) => document.getElementById(id).textContent,
      ),
    );
    assert.deepEqual(got, ['TerraFirmaGreg-Modern', '1.20.1', '0.13.10', 'Версия 1.0.9', 'Нужно скачать сборку', '▶ Играть', 'Недоступен']);
    assert.equal(await page.locator('.sidebar').isVisible(), false);
    assert.equal(await page.locator('#open-profile').isVisible(), true, 'the account card still leads to the profile');
    await page.setViewportSize({ width: 1100, height: 640 });
    assert.equal(await page.locator('.sidebar').isVisible(), true);
    await page.close();
  });

  test('a failed first state request shows its text in the news view', async () => {
    const { page } = await openPage(env, { failures: { state: 'Настройки повреждены' } });
    assert.equal(await page.locator('#news-body').textContent(), 'Настройки повреждены');
    await page.close();
  });

  test('without a bridge every call answers the preview record', async () => {
    const { page, errors } = await openPage(env, { bridge: false });
    await page.waitForFunction(() => document.getElementById('site-net-label').textContent === 'ЛАУНЧЕР НЕ В СЕТИ');
    assert.equal(await page.locator('#pack-sub').textContent(), 'Превью оболочки. Скачивание и запуск работают в собранном exe.');
    assert.equal(await page.locator('#mod-ver').textContent(), '0.13.10');
    const preview = await page.evaluate(() => api('/api/mods?q=x'));
    assert.deepEqual(preview.mods, []);
    assert.equal(preview.ready, false);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
