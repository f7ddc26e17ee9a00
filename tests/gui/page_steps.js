// The page side of the step-by-step window tests (test builds only, from VELTRIN_TEST_SCRIPT):
// helpers shared by the step scripts (frame_checks.js, screenshots.js, play_shot.js), which the harness appends to this file.
// `step(message)` posts one message to the harness and resolves when it presses F9 in the window.
const veltrinSteps = (function () {
  const post = (m) => window.webkit.messageHandlers.veltrinTest.postMessage(m);
  let release = null;
  window.addEventListener(
    'keydown',
    (e) => {
      if (e.key !== 'F9') return;
      e.preventDefault();
      e.stopPropagation();
      const go = release;
      release = null;
      if (go) go();
    },
    true,
  );
  const settle = (ms) => new Promise((r) => setTimeout(r, ms));
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  return {
    post,
    settle,
    frames,
    // Tells the harness (message {clicked: name}) once a pointer click has reached `el` and done
    // what it does (a switch's caption has switched it): the harness waits for this instead of
    // guessing how long the page takes. A list box reports its press, which opens its pop-up.
    // `landed`, when given, runs as that click's handling ends (the page's own handlers have run,
    // nothing else yet), to read what the click did before anything later can change it.
    arrival(el, name, landed) {
      const type = el.tagName === 'SELECT' ? 'mousedown' : 'click';
      el.addEventListener(
        type,
        () => {
          if (landed) window.addEventListener(type, landed, { once: true });
          setTimeout(() => frames().then(() => post({ clicked: name })), 0);
        },
        { once: true, capture: true },
      );
    },
    step(message) {
      return new Promise((resolve) => {
        release = resolve;
        post(message);
      });
    },
    // Waits until `done()` holds, looking every `ms`, however long a loaded machine takes: the
    // harness guards against a hang by the launcher's work, not by a clock.
    async until(done, ms = 100) {
      while (!done()) await settle(ms);
    },
    async ready(predicate) {
      await this.until(() => !document.documentElement.classList.contains('loading') &&
        typeof STATE === 'object' && STATE.ok && (!predicate || predicate()));
      await frames();
      return true;
    },
    // Signs in with the demo account through the profile form; true once the launcher says so.
    async signInDemo() {
      show('profile');
      document.getElementById('nick').value = 'demo';
      document.getElementById('password').value = 'demo';
      await onLogin();
      await this.until(() => STATE.logged_in);
      return STATE.logged_in === true;
    },
    // Scrolls `view` (a scrolling view of the page, not the frame) until `el` is well inside it;
    // the centre of `el` in window coordinates.
    async bring(view, el) {
      for (let i = 0; i < 5; i++) {
        const v = view.getBoundingClientRect();
        const r = el.getBoundingClientRect();
        if (r.top >= v.top + 20 && r.bottom <= v.bottom - 20) break;
        const scale = v.height / view.clientHeight || 1;
        view.scrollTop += (r.top - v.top - v.height / 3) / scale;
        await frames();
      }
      const r = el.getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
    },
    // Where the frame is: the title bar's top edge and every scroll offset that must stay 0.
    frame() {
      const top = (el) => Math.round(el.getBoundingClientRect().top * 10) / 10;
      const main = document.querySelector('.main');
      return {
        titlebar_top: top(document.getElementById('titlebar')),
        document_scroll: (document.scrollingElement || document.documentElement).scrollTop,
        window_scroll: window.scrollY,
        body_scroll: document.body.scrollTop,
        main_scroll: main.scrollTop,
        app_scroll: document.getElementById('app').scrollTop,
      };
    },
  };
})();
