// The page side of live_page.py: a 10,000-item news feed, the server card across a state, and a
// sign-out while a skin look-up waits to retry. Counts what the page lays out again and records
// what the cards show, and reports it.
(async function () {
  const S = veltrinSteps;
  const $ = (id) => document.getElementById(id);
  const out = { errors: [] };
  window.addEventListener('error', (e) => out.errors.push(String(e.message)));
  const newsCount = () => document.querySelectorAll('#news-feed .news-item').length;
  // Each replacement of the news entries is one render of the feed.
  let renders = 0;
  new MutationObserver(() => {
    renders += 1;
  }).observe($('news-feed'), { childList: true });
  // Every text the server card's status takes, in order.
  const cardSeen = [];
  new MutationObserver(() => cardSeen.push($('online').textContent.trim())).observe($('online'), {
    childList: true,
    characterData: true,
    subtree: true,
  });
  const status = () => $('online').textContent.trim();
  try {
    out.ready = await S.ready();
    await S.until(() => newsCount() >= 100);
    await S.settle(500);
    out.feed_length = Array.isArray(STATE.news_items) ? STATE.news_items.length : -1;
    const titles = [...document.querySelectorAll('#news-feed .news-title')].map((t) => t.textContent);
    out.news_shown = titles.length;
    out.news_ends = [titles[0], titles[titles.length - 1]];

    // The launcher's own state, applied with the news view hidden and shown.
    const before = renders;
    out.apply_ms = [];
    for (const view of ['home', 'news', 'settings', 'news']) {
      show(view);
      const state = await api('/api/state');
      const t0 = performance.now();
      applyState(state);
      await S.frames();
      out.apply_ms.push(Math.round(performance.now() - t0));
    }
    out.news_renders = renders - before;
    await S.step({ shot: 'news' });

    // The server card: online, then a state (a click on the pack's card saves it and applies the
    // answer) while the server stays up.
    out.logged_in = await S.signInDemo();
    show('home');
    await S.until(() => status() === 'Онлайн');
    out.online_before = status();
    const t0 = performance.now();
    await api('/api/server');
    out.probe_ms = Math.round(performance.now() - t0);
    cardSeen.length = 0;
    const applied = STATE;
    $('cards').querySelector('.card').click();
    await S.until(() => STATE !== applied, 50);
    out.state_after_click = STATE !== applied;
    out.card_right_after = status();
    await S.settle(Math.max(3000, 2 * out.probe_ms));
    out.card_seen = cardSeen.slice();
    out.card_after = [status(), $('players').textContent.trim()];

    // The skin: the site has none for the player yet, so the look-up misses and waits to retry;
    // the site gets one, and the player signs out before the retry. The retry's timer is held
    // here until the sign-out (however long the upload takes on a loaded machine), then let go;
    // what it does, and any look-up it starts (`lookups` counts them), is over before the
    // profile is read.
    const held = [];
    const pageTimeout = window.setTimeout;
    window.setTimeout = function (fn, ms, ...rest) {
      if (SKIN_RETRY_MS.includes(ms) && String(fn).includes('skinOf')) {
        held.push(fn);
        return 0;
      }
      return pageTimeout.call(window, fn, ms, ...rest);
    };
    let lookups = 0;
    const pageLoad = window.loadImage;
    window.loadImage = (address) => {
      lookups += 1;
      return pageLoad(address).finally(() => {
        lookups -= 1;
      });
    };
    show('profile');
    // A fresh look-up, whose first retry is held (the sign-in's look-up may be far into its own).
    skinOf(STATE.username);
    const missed = () => $('skin-status').textContent === 'Скин сайта: demo' && $('head-view').style.backgroundImage !== 'none';
    await S.until(() => missed() && held.length === 1, 50);
    window.setTimeout = pageTimeout;
    const c = document.createElement('canvas');
    c.width = 64;
    c.height = 64;
    const g = c.getContext('2d');
    g.fillStyle = '#d02090';
    g.fillRect(0, 0, 64, 64);
    const uploaded = await post('/api/upload-skin', { filename: 'skin.png', data_base64: c.toDataURL('image/png').split(',')[1] });
    out.uploaded = Boolean(uploaded && uploaded.ok);
    out.retry_pending_at_sign_out = missed() && held.length === 1;
    await onLogout();
    held.splice(0).forEach((retry) => retry());
    await S.until(() => lookups === 0, 50);
    await S.frames();
    window.loadImage = pageLoad;
    out.signed_out = [
      $('auth-state').textContent,
      $('skin-status').textContent,
      $('nick-mini').textContent,
      $('head-view').style.backgroundImage,
      $('head-view').querySelector('.face').getAttribute('style'),
    ];
    const figure = document.querySelector('#skin-view canvas');
    const r = figure && figure.getBoundingClientRect();
    await S.step({ shot: 'signed-out', body: r && [Math.round(r.left + r.width / 2), Math.round(r.top + r.height * 0.45)] });
  } catch (e) {
    out.failure = String((e && e.stack) || e);
  }
  S.post({ done: out });
})();
