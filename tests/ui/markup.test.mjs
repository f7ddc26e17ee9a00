// Texts from the launcher and the web service never become markup; pack pictures pass a filter;
// the small formatting helpers.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { loadState, openPage, settle, setup } from './harness.mjs';

let env;
let page;
before(async () => {
  env = await setup();
  ({ page } = await openPage(env));
});
after(() => env.teardown());

describe('helpers', () => {
  test('esc', async () => {
    const got = await page.evaluate(() => [esc(`<a href="x">'&'</a>`), esc(null), esc(undefined), esc(0), esc(false)]);
    assert.deepEqual(got, ['&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;', '', '', '0', 'false']);
  });

  test('safeImage', async () => {
    const cases = [
      ['assets/pack-tech.jpg', 'assets/pack-tech.jpg'],
      ['  assets/sub/dir-1/a_b.png\n', 'assets/sub/dir-1/a_b.png'],
      ['assets/../secret.png', 'assets/banner.jpg'],
      ['assets/a..b.png', 'assets/banner.jpg'],
      ['assets/', 'assets/banner.jpg'],
      ['assets/a b.png', 'assets/banner.jpg'],
      ['/assets/a.png', 'assets/banner.jpg'],
      ['http://127.0.0.1/a.png', 'assets/banner.jpg'],
      ['javascript:alert(1)', 'assets/banner.jpg'],
      ['data:image/png;base64,AAAA', 'assets/banner.jpg'],
      ['//host/a.png', 'assets/banner.jpg'],
      ['', 'assets/banner.jpg'],
      [null, 'assets/banner.jpg'],
      [42, 'assets/banner.jpg'],
      ['https://Host.example/a.png', 'https://host.example/a.png'],
      ["https://h.example/it's (1).png", 'https://h.example/it%27s%20%281%29.png'],
      ['https://h.example/a\\b"c.png?x=\'y\'#"z"', 'https://h.example/a/b%22c.png?x=%27y%27#%22z%22'],
      ['HTTPS://h.example/ок.png', 'https://h.example/%D0%BE%D0%BA.png'],
    ];
    const got = await page.evaluate((c) => c.map(([input]) => safeImage(input)), cases);
    assert.deepEqual(got, cases.map((c) => c[1]));
  });

  test('size and uuidOf', async () => {
    const got = await page.evaluate(() => [
      [0, 1023, 1024, 1536, 400, 1048575, 1048576, 1572864, 10 * 1048576, 123456789, 'x', null].map(size),
      ['Steve', '', 'Ёж', 'abcdefghijklmnopqrst'].map(uuidOf),
    ]);
    assert.deepEqual(got, [
      ['0 Б', '1023 Б', '1 КБ', '2 КБ', '400 Б', '1024 КБ', '1.0 МБ', '1.5 МБ', '10 МБ', '118 МБ', '0 Б', '0 Б'],
      [
        '53746576-6500-0000-0000-000000000000',
        '—',
        '40143600-0000-0000-0000-000000000000',
        '61626364-6566-6768-696a-6b6c6d6e6f70',
      ],
    ]);
  });

  test('plural: every count takes the noun form Russian gives it', async () => {
    const forms = ['мод', 'мода', 'модов'];
    const cases = [
      [0, '0 модов'], [1, '1 мод'], [2, '2 мода'], [4, '4 мода'], [5, '5 модов'], [11, '11 модов'],
      [12, '12 модов'], [14, '14 модов'], [21, '21 мод'], [22, '22 мода'], [25, '25 модов'],
      [101, '101 мод'], [111, '111 модов'], [112, '112 модов'], [1001, '1001 мод'], [1011, '1011 модов'],
    ];
    const got = await page.evaluate(([c, f]) => c.map(([n]) => plural(n, f)), [cases, forms]);
    assert.deepEqual(got, cases.map((c) => c[1]));
  });

  test('errText', async () => {
    const got = await page.evaluate(() => [
      errText('нет сети', 'f'),
      errText('', 'f'),
      errText(new Error('boom'), 'f'),
      errText(null, 'f'),
      errText({}, 'f'),
    ]);
    assert.deepEqual(got, ['нет сети', 'f', 'boom', 'f', 'f']);
  });
});

describe('hostile texts', () => {
  test('a state full of markup renders as text and runs nothing', async () => {
    const state = { ...loadState('hostile'), site_url: env.server.origin };
    const p = (await openPage(env, { state })).page;
    const got = await p.evaluate(() => ({
      injected: document.querySelectorAll('#app img:not(.logo):not(.brand img), #app script, #app i:not(.track)').length,
      pwned: window.__pwned,
      title: document.getElementById('pack-title').textContent,
      sub: document.getElementById('pack-sub').textContent,
      hero: document.getElementById('hero').style.backgroundImage,
      card: (() => {
        const c = document.querySelector('#cards .card');
        return { pack: c.dataset.pack, on: c.classList.contains('on'), thumb: c.querySelector('.thumb').style.backgroundImage, name: c.querySelector('b').textContent, mc: c.querySelector('small').textContent };
      })(),
      filter: document.querySelectorAll('#filters button')[1].dataset.filter,
      news: document.querySelector('.news-title').textContent,
      change: document.querySelector('.news-item li').textContent,
      java: [...document.getElementById('java-pick').options].map((o) => [o.value, o.text]),
      javaValue: document.getElementById('java-pick').value,
      nick: document.getElementById('nick-mini').textContent,
    }));
    assert.equal(got.injected, 0);
    assert.equal(got.pwned, undefined);
    assert.equal(got.title, '<img src=x onerror="window.__pwned=1">');
    assert.equal(got.sub, 'Новость <script>window.__pwned=1</script>');
    assert.equal(got.hero, 'url("assets/banner.jpg")');
    assert.deepEqual(got.card, {
      pack: 'a"b',
      on: true,
      thumb: 'url("https://127.0.0.1:1/it%27s%20%281%29.png")',
      name: '<img src=x onerror="window.__pwned=1">',
      mc: "1.20.1'><b>",
    });
    assert.equal(got.filter, '<i>cat</i>');
    assert.equal(got.news, '<img src=x onerror="window.__pwned=1">');
    assert.equal(got.change, '<script>window.__pwned=1</script>');
    assert.deepEqual(got.java, [['', 'Авто'], ['/opt/"java"/bin/java', '<b>j</b>']]);
    assert.equal(got.javaValue, '/opt/"java"/bin/java');
    assert.equal(got.nick, '<b>x</b>');
    await p.close();
  });

  test('mods rows escape every field', async () => {
    const mod = {
      name: '<b>n</b>',
      version: '"1"',
      description: '<img src=x onerror="window.__pwned=1">',
      author: '<i>a</i>',
      file: "f'<s>.jar",
      bytes: 3 * 1048576,
    };
    await page.evaluate((m) => {
      window.__fake.reply('mods', { ok: true, mods: [m, { name: 'Bare', file: 'bare.jar', bytes: 10 }], total: 2, bytes: m.bytes + 10 });
      show('mods');
    }, mod);
    await settle(page);
    const rows = await page.evaluate(() =>
      [...document.querySelectorAll('#mod-list .mod')].map((r) => ({
        icon: r.querySelector('.mod-ico').textContent,
        name: r.querySelector('.mod-text b').textContent,
        ver: r.querySelector('.mod-text .ver').textContent,
        lines: [...r.querySelectorAll('.mod-text p')].map((x) => x.textContent),
        file: r.querySelector('.mod-file').innerHTML,
        markup: r.querySelectorAll('img, i, s').length,
      })),
    );
    assert.deepEqual(rows, [
      { icon: '▣', name: '<b>n</b>', ver: 'v"1"', lines: ['<img src=x onerror="window.__pwned=1">', 'Автор: <i>a</i>'], file: 'f\'&lt;s&gt;.jar<br><b>3.0 МБ</b>', markup: 0 },
      { icon: '▣', name: 'Bare', ver: '', lines: ['Файл сборки', '—'], file: 'bare.jar<br><b>10 Б</b>', markup: 0 },
    ]);
    assert.deepEqual(
      await page.evaluate(() => ['mod-count', 'mod-total', 'mod-size'].map((id) => document.getElementById(id).textContent)),
      ['2', '2 мода', '3.0 МБ'],
    );
    await page.evaluate(() => window.__fake.reply('mods', { ok: true, mods: [], total: 0, bytes: 0 }));
    await page.locator('#btn-refresh-mods').click();
    await settle(page);
    assert.equal(await page.locator('#mod-list').textContent(), 'Моды появятся после установки сборки.');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });
});
