// The documentation screenshots' page side (see screenshots.py): logged out, logged in with the
// demo account, Settings, and a confirmation dialog.
(async function () {
  const S = veltrinSteps;
  const $ = (id) => document.getElementById(id);
  const out = {};
  try {
    out.ready = await S.ready();
    await S.settle(1500);
    await S.step({ shot: 'real-window-logged-out' });
    out.logged_in = await S.signInDemo();
    show('home');
    await S.settle(2500);
    await S.step({ shot: 'real-window-logged-in' });
    show('settings');
    await S.settle(500);
    await S.step({ shot: 'real-window-settings' });
    setTimeout(() => $('btn-clear').click(), 0);
    await S.step({ dialog: 'real-window-confirmation' });
  } catch (e) {
    out.failure = String((e && e.stack) || e);
  }
  S.post({ done: out });
})();
