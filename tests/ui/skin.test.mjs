// The skin view: look-up, retries, the head box and the front view drawn from the skin layout.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { flush, loadState, openPage, setup, skinPng } from './harness.mjs';

let env;
let dir;
before(async () => {
  env = await setup();
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'veltrin-skin-'));
});
after(() => {
  fs.rmSync(dir, { recursive: true, force: true });
  return env.teardown();
});

const skinRequests = (nick) => env.server.requests.filter((r) => r.startsWith('/skins/' + nick + '.png')).length;

async function waitFor(check, what) {
  for (let i = 0; i < 600; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error('timed out waiting for ' + what);
}

// Front-view pieces: [name, source unit x, y, width, height, target x, y]
const BASE_64 = [
  ['right arm', 44, 20, 4, 12, 0, 8],
  ['left arm', 36, 52, 4, 12, 12, 8],
  ['right leg', 4, 20, 4, 12, 4, 20],
  ['left leg', 20, 52, 4, 12, 8, 20],
  ['body', 20, 20, 8, 12, 4, 8],
];
const OVER_64 = [
  ['right sleeve', 44, 36, 4, 12, 0, 8],
  ['left sleeve', 52, 52, 4, 12, 12, 8],
  ['right trouser leg', 4, 36, 4, 12, 4, 20],
  ['left trouser leg', 4, 52, 4, 12, 8, 20],
  ['jacket', 20, 36, 8, 12, 4, 8],
  ['hat', 40, 8, 8, 8, 4, 0],
];
const BASE_32 = [
  ['right arm', 44, 20, 4, 12, 0, 8],
  ['left arm (the right one again)', 44, 20, 4, 12, 12, 8],
  ['right leg', 4, 20, 4, 12, 4, 20],
  ['left leg (the right one again)', 4, 20, 4, 12, 8, 20],
  ['body', 20, 20, 8, 12, 4, 8],
  ['hat', 40, 8, 8, 8, 4, 0],
];
const HEAD = ['head', 8, 8, 8, 8, 4, 0];

// Reads the colour at the first and the last skin unit of each piece on the stage's canvas.
function readPieces(page, pieces) {
  return page.evaluate((list) => {
    const c = document.querySelector('#skin-view canvas.skin-canvas');
    const ctx = c.getContext('2d');
    const at = (ux, uy) => Array.from(ctx.getImageData(ux * 8 + 4, uy * 8 + 4, 1, 1).data);
    return list.map(([, , , w, h, tx, ty]) => [at(tx, ty), at(tx + w - 1, ty + h - 1)]);
  }, pieces);
}
const expected = (pieces) => pieces.map(([, sx, sy, w, h]) => [[sx * 4, sy * 4, 200, 255], [(sx + w - 1) * 4, (sy + h - 1) * 4, 200, 255]]);

async function openWithSkin(nick, png, extra = {}) {
  env.server.skins.clear();
  env.server.requests.length = 0;
  if (png) env.server.skins.set(nick, png);
  const state = { ...loadState('logged-in'), username: nick };
  return openPage(env, { state, ...extra });
}

describe('front view and head', () => {
  const cases = [
    // [title, png, pieces expected on the canvas, rows]
    ['64 x 64 skin, second layer over the first', skinPng(64, 64), OVER_64, 64],
    ['64 x 64 skin with an empty second layer', skinPng(64, 64, { overlays: false }), [...BASE_64, HEAD], 64],
    ['64 x 32 skin: no second layer but the hat; left limbs repeat the right', skinPng(64, 32), BASE_32, 32],
    ['128 x 128 skin draws like 64 x 64', skinPng(128, 128, { overlays: false }), [...BASE_64, HEAD], 64],
  ];
  for (const [title, png, pieces, rows] of cases) {
    test(title, async () => {
      const { page, errors } = await openWithSkin('Steve', png);
      await page.waitForFunction(() => document.getElementById('skin-status').textContent === 'Скин сайта: Steve' && document.querySelector('.skin-canvas'));
      assert.deepEqual(await readPieces(page, pieces), expected(pieces));
      const head = await page.evaluate(() => {
        const h = document.getElementById('head-view');
        const s = (el) => [el.style.width, el.style.height, el.style.backgroundSize, el.style.backgroundPosition, el.style.backgroundImage];
        return { box: h.style.backgroundImage, face: s(h.querySelector('.face')), hat: s(h.querySelector('.hat')) };
      });
      const size = `416px ${rows * 6.5}px`;
      assert.equal(head.box, 'none');
      assert.deepEqual(head.face.slice(0, 4), ['52px', '52px', size, '-52px -52px']);
      assert.deepEqual(head.hat.slice(0, 4), ['52px', '52px', size, '-260px -52px']);
      assert.match(head.face[4], /^url\("http:\/\/127\.0\.0\.1:\d+\/skins\/Steve\.png\?t=\d+"\)$/);
      const canvas = await page.evaluate(() => {
        const c = document.querySelector('.skin-canvas');
        return [c.width, c.height, getComputedStyle(c).height, getComputedStyle(c).imageRendering];
      });
      assert.deepEqual(canvas, [128, 256, '250px', 'pixelated']);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  test('the nick is URI-encoded in the skin address', async () => {
    const nick = 'Иван Петров';
    const { page } = await openWithSkin(nick, skinPng(64, 64));
    await page.waitForFunction((n) => document.getElementById('skin-status').textContent === 'Скин сайта: ' + n, nick);
    assert.ok(env.server.requests.some((r) => r.startsWith('/skins/' + encodeURIComponent(nick) + '.png?t=')));
    await page.close();
  });
});

describe('retries', () => {
  test('a miss is retried after 2, 5, 12 and 25 s; the fifth miss shows the default figure', async () => {
    // 96 pixels wide: loads, but is no skin
    const { page } = await openWithSkin('Alex', skinPng(96, 96), { clock: true });
    await waitFor(() => skinRequests('Alex') === 1, 'the first look-up');
    await waitFor(async () => (await page.locator('#skin-status').textContent()) === 'Скин сайта: Alex', 'miss status');
    const status = () => page.locator('#skin-status').textContent();
    for (const [n, wait] of [[2, 2000], [3, 5000], [4, 12000], [5, 25000]]) {
      await page.clock.runFor(wait - 1);
      await flush(page);
      assert.equal(skinRequests('Alex'), n - 1, 'not before ' + wait + ' ms');
      // The status is written when a try's miss is handled, just before the next wait starts.
      await page.evaluate(() => (document.getElementById('skin-status').textContent = '-'));
      await page.clock.runFor(1);
      await waitFor(() => skinRequests('Alex') === n, 'try ' + n);
      if (n < 5) await waitFor(async () => (await status()) === 'Скин сайта: Alex', 'miss ' + n);
    }
    await waitFor(async () => (await page.locator('#skin-status').textContent()) === 'Скин не загружен', 'give up');
    await page.clock.runFor(60000);
    await flush(page);
    assert.equal(skinRequests('Alex') >= 5, true);
    // the default figure: steve.png drawn on the stage, the stylesheet's head back
    await page.waitForFunction(() => document.querySelector('.skin-canvas'));
    assert.deepEqual(
      await page.evaluate(() => [document.getElementById('head-view').style.backgroundImage, document.querySelector('#head-view .face').getAttribute('style')]),
      ['', null],
    );
    await page.close();
  });

  test('a new state for the player during a retry wait starts over and drops the pending retry', async () => {
    const { page } = await openWithSkin('Alex', null, { clock: true });
    await waitFor(() => skinRequests('Alex') === 1, 'the first look-up');
    await waitFor(async () => (await page.locator('#skin-status').textContent()) === 'Скин сайта: Alex', 'miss');
    env.server.skins.set('Alex', skinPng(64, 64));
    await page.evaluate((s) => applyState(s), { ...loadState('logged-in'), username: 'Alex', site_url: env.server.origin });
    await waitFor(() => skinRequests('Alex') === 2, 'the new look-up');
    await page.waitForFunction(() => document.querySelector('.skin-canvas'));
    await page.clock.runFor(45000);
    await flush(page);
    assert.equal(skinRequests('Alex'), 2, 'the old retry gave up');
    await page.close();
  });
});

describe('sign-out', () => {
  test('signing out during a retry wait ends the look-up and shows the default figure', async () => {
    const { page } = await openWithSkin('demo', null, { clock: true });
    await waitFor(() => skinRequests('demo') === 1, 'the first look-up');
    await waitFor(async () => (await page.locator('#skin-status').textContent()) === 'Скин сайта: demo', 'miss');
    // The site serves the skin by the time the retry would come.
    env.server.skins.set('demo', skinPng(64, 64));
    await page.evaluate((s) => applyState(s), { ...loadState('logged-out'), site_url: env.server.origin });
    await page.waitForFunction(() => document.querySelector('.skin-canvas'));
    const stage = () => page.evaluate(() => document.querySelector('.skin-canvas').toDataURL());
    const steve = await stage();
    await page.clock.runFor(45000);
    await flush(page);
    await new Promise((resolve) => setTimeout(resolve, 300));
    await flush(page);
    assert.equal(skinRequests('demo'), 1, 'no retry after sign-out');
    assert.deepEqual(
      await page.evaluate(() => [
        document.getElementById('skin-status').textContent,
        document.getElementById('auth-state').textContent,
        document.getElementById('head-view').style.backgroundImage,
        document.querySelector('#head-view .face').getAttribute('style'),
      ]),
      ['Скин Steve', 'Нет входа', '', null],
    );
    assert.equal(await stage(), steve, 'the default figure stays');
    await page.close();
  });
});

describe('refreshSkin', () => {
  test('redraws only a changed picture, at most every 5 s, only for a logged-in player', async () => {
    const { page } = await openWithSkin('Steve', skinPng(64, 64), { clock: true });
    await waitFor(() => page.evaluate(() => Boolean(document.querySelector('.skin-canvas'))), 'first drawing');
    const mark = () => page.evaluate(() => (document.querySelector('.skin-canvas').dataset.mark = 'old'));
    const marked = () => page.evaluate(() => document.querySelector('.skin-canvas').dataset.mark === 'old');
    const focus = () => page.evaluate(() => window.dispatchEvent(new Event('focus')));

    await mark();
    let requests = skinRequests('Steve');
    await page.clock.runFor(10); // a new time in the address, so the browser asks again
    await focus(); // first refresh: nothing signed yet, so it redraws
    await waitFor(() => skinRequests('Steve') === requests + 1, 'refresh');
    await waitFor(async () => !(await marked()), 'redraw');
    await mark();
    await focus(); // within 5 s: nothing
    await flush(page);
    assert.equal(skinRequests('Steve'), requests + 1);

    await page.clock.runFor(5000);
    await focus(); // same picture: loaded, not redrawn
    await waitFor(() => skinRequests('Steve') === requests + 2, 'second refresh');
    await flush(page);
    assert.equal(await marked(), true);

    env.server.skins.set('Steve', skinPng(64, 32));
    await page.clock.runFor(60000); // the interval refreshes
    await waitFor(() => skinRequests('Steve') >= requests + 3, 'interval refresh');
    await waitFor(async () => !(await marked()), 'changed picture redrawn');

    await page.evaluate((s) => applyState(s), { ...loadState('logged-out'), site_url: env.server.origin });
    requests = skinRequests('Steve');
    await page.clock.runFor(60000);
    await focus();
    await flush(page);
    assert.equal(skinRequests('Steve'), requests, 'logged out: no refresh');
    await page.close();
  });
});

describe('upload', () => {
  // The player uploads a skin, then a text file named .png. The file chooser closing gives the
  // window the focus back, whose skin refresh must not paint over the refusal; picking the very
  // same file again sends it again.
  test('a refused upload keeps its text over refreshes; the same file chosen again is sent again', async () => {
    const { page } = await openWithSkin('demo', skinPng(64, 64), {
      clock: true,
      replies: {
        account_upload_skin: { ok: true, url: 'x', state: { ...loadState('logged-in'), username: 'demo', site_url: env.server.origin } },
      },
    });
    await page.waitForFunction(() => document.getElementById('skin-status').textContent === 'Скин сайта: demo');
    const status = () => page.locator('#skin-status').textContent();
    const uploads = async () => (await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd === 'account_upload_skin'))).length;
    const choose = async (file) => {
      const chooser = page.waitForEvent('filechooser');
      await page.locator('#btn-skin').click();
      await (await chooser).setFiles(file);
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    };
    const skinFile = path.join(dir, 'skin.png');
    fs.writeFileSync(skinFile, skinPng(64, 64));
    await page.locator('#open-profile').click();
    await choose(skinFile);
    await waitFor(async () => (await uploads()) === 1, 'the first upload');
    await waitFor(async () => (await status()) === 'Скин сайта: demo', 'the new skin shown');
    env.server.skins.set('demo', skinPng(64, 32)); // the site now serves the new picture

    const text = path.join(dir, 'text.png');
    fs.writeFileSync(text, 'this is not a png'); // 17 bytes
    await page.evaluate(() => window.__fake.fail('account_upload_skin', 'Это не PNG'));
    await page.clock.runFor(6000); // a few seconds later: the focus may refresh the skin again
    const before = skinRequests('demo');
    await choose(text);
    await waitFor(async () => (await uploads()) === 2, 'the second upload');
    await waitFor(() => skinRequests('demo') > before, "the focus refresh's look-up");
    await new Promise((resolve) => setTimeout(resolve, 300));
    await flush(page);
    assert.equal(await status(), 'Это не PNG');

    // The same file again (the player fixed it, or tries once more): sent again.
    await choose(text);
    await waitFor(async () => (await uploads()) === 3, 'the same file sent again');
    await waitFor(async () => (await status()) === 'Это не PNG', 'the refusal again');
    await page.close();
  });
});
