// The page side of demo_window.py. First run: signs in with the demo account, uploads a skin the
// way the profile's button does, waits for the server card and the drawn skin, and presses
// "Открыть папку" and "Регистрация на сайте". A later run (the launcher started again with the same
// home) only reports whether the player is still signed in.
(async function () {
  const S = veltrinSteps;
  const $ = (id) => document.getElementById(id);
  const out = {};
  const skinDrawn = () =>
    $('head-view').style.backgroundImage === 'none' && Boolean(document.querySelector('#skin-view canvas'));
  try {
    out.ready = await S.ready();
    if (STATE.logged_in) {
      await S.step({ signed_in: true });
      out.still_signed_in = STATE.logged_in === true && !STATE.auth_notice;
      out.auth = $('auth-state').textContent;
      await S.until(() => skinDrawn());
      out.skin_drawn = skinDrawn();
    } else {
      out.logged_in = await S.signInDemo();
      // A one-colour 64 × 64 skin, sent as the file chooser's would be.
      const c = document.createElement('canvas');
      c.width = 64;
      c.height = 64;
      const g = c.getContext('2d');
      g.fillStyle = '#d02090';
      g.fillRect(0, 0, 64, 64);
      const answer = await post('/api/upload-skin', {
        filename: 'skin.png',
        data_base64: c.toDataURL('image/png').split(',')[1],
      });
      out.uploaded = answer && answer.ok === true;
      if (answer && answer.state) applyState(answer.state);
      skinOf(STATE.username);
      await S.until(() => skinDrawn());
      out.skin_drawn = skinDrawn();
      out.skin_status = $('skin-status').textContent;
      const figure = document.querySelector('#skin-view canvas');
      const r = figure && figure.getBoundingClientRect();
      // The figure's body, in window coordinates.
      await S.step({ shot: 'profile', body: r && [Math.round(r.left + r.width / 2), Math.round(r.top + r.height * 0.45)] });
      show('home');
      await S.until(() => /Онлайн/.test($('online').textContent));
      out.server = [$('online').textContent.trim(), $('players').textContent.trim(), $('ping').textContent.trim()];
      await S.settle(300);
      await S.step({ shot: 'home' });
      $('btn-folder').click();
      $('site-link').click();
      await S.step({ opened: true });
    }
  } catch (e) {
    out.failure = String((e && e.stack) || e);
  }
  S.post({ done: out });
})();
