// The page side of news_cost.py: once the news are shown, asks for the launcher's state and saves
// a setting several times each, and reports what a state carries, what each took (asked, applied
// and painted) and the longest gap between two frames meanwhile.
(async function () {
  const S = veltrinSteps;
  const out = { errors: [] };
  window.addEventListener('error', (e) => out.errors.push(String(e.message)));
  const titles = () => [...document.querySelectorAll('#news-feed .news-title')].map((t) => t.textContent);
  try {
    out.ready = await S.ready();
    show('news');
    await S.until(() => titles().length > 0);
    await S.settle(1000);
    const shown = titles();
    out.news_shown = shown.length;
    out.news_ends = [shown[0], shown[shown.length - 1]];

    let last = performance.now();
    let longest = 0;
    let running = true;
    const tick = (t) => {
      longest = Math.max(longest, t - last);
      last = t;
      if (running) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    const timed = async (ask) => {
      const t0 = performance.now();
      const state = await ask();
      applyState(state);
      await S.frames();
      return [Math.round(performance.now() - t0), state];
    };
    out.state_ms = [];
    out.save_ms = [];
    out.carried = [];
    for (let i = 0; i < 6; i++) {
      const [ms, state] = await timed(() => api('/api/state'));
      out.state_ms.push(ms);
      out.carried.push(Array.isArray(state.news_items) ? state.news_items.length : -1);
      out.state_bytes = JSON.stringify(state).length;
      const [saved, answer] = await timed(() => post('/api/settings', { auto_join: i % 2 === 0 }).then((a) => a.state));
      out.save_ms.push(saved);
      out.carried.push(Array.isArray(answer.news_items) ? answer.news_items.length : -1);
    }
    running = false;
    out.longest_frame_gap_ms = Math.round(longest);
    await S.step({ shot: 'news' });
  } catch (e) {
    out.failure = String((e && e.stack) || e);
  }
  S.post({ done: out });
})();
