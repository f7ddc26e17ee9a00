// Runs inside the launcher's page (test builds only, from VELTRIN_TEST_SCRIPT) once it has
// loaded: reports whether the page script ran without errors and rendered the launcher's state.
(async function () {
  const out = { errors: [] };
  window.addEventListener('error', (e) => out.errors.push(String(e.message)));
  window.addEventListener('unhandledrejection', (e) => out.errors.push('rejection: ' + String(e.reason)));
  const settle = (ms) => new Promise((r) => setTimeout(r, ms));
  const text = (id) => document.getElementById(id).textContent;
  try {
    // However long a loaded machine takes: the harness guards against a hang by the launcher's
    // own progress, not by a clock.
    while (!(typeof STATE === 'object' && STATE.ok)) await settle(100);
    // What is checked below comes in after the state: wait for each, not a guess.
    const logo = document.querySelector('.sidebar .logo');
    const shown = () =>
      document.fonts.check('18px Pixform') && logo.complete && logo.naturalWidth > 0 &&
      Boolean(document.querySelector('#skin-view canvas.skin-canvas')) &&
      !document.getElementById('site-net').classList.contains('wait');
    await document.fonts.ready;
    while (!shown()) await settle(100);
    out.script_ran = typeof applyState === 'function';
    out.state_applied = typeof STATE === 'object' && STATE.ok === true;
    out.launcher_version = text('launcher-version');
    out.pack_title = text('pack-title');
    out.foot_title = text('foot-title');
    out.play = text('btn-play');
    out.site_badge = document.getElementById('site-net').className;
    out.nick_mini = text('nick-mini');
    out.font = document.fonts.check('18px Pixform');
    const hero = getComputedStyle(document.getElementById('hero')).backgroundImage;
    out.hero_art = /assets\/(banner|pack-[a-z]+)\.jpg/.test(hero);
    out.logo_loaded = document.querySelector('.sidebar .logo').naturalWidth;
    out.steve_drawn = Boolean(document.querySelector('#skin-view canvas.skin-canvas'));
  } catch (e) {
    out.failure = String((e && e.stack) || e);
  }
  window.webkit.messageHandlers.veltrinTest.postMessage(out);
})();
