// The page side of the demo's play screenshot (see play_shot.py): signs in with the demo account,
// presses "Играть", notes the install's progress texts until the game runs, lets the harness take
// its shot and close the game, then reports what the launcher shows after the game's exit.
(async function () {
  const S = veltrinSteps;
  const $ = (id) => document.getElementById(id);
  const out = { stages: [] };
  const running = () => $('btn-play').textContent === 'Игра запущена';
  try {
    out.ready = await S.ready();
    out.logged_in = await S.signInDemo();
    show('home');
    await S.settle(500);
    $('btn-play').click();
    // The texts of the install, numbers left out so each stage is named once (at most 10 min).
    for (let i = 0; i < 6000 && !running(); i++) {
      const text = $('progress-text').textContent.replace(/[\d.,]+/g, '#');
      if (text && out.stages[out.stages.length - 1] !== text) out.stages.push(text);
      await S.settle(100);
    }
    out.started = running();
    out.running_text = $('progress-text').textContent;
    if (out.started) {
      await S.settle(800);
      await S.step({ game: true });
      await S.until(() => !running());
      await S.settle(300);
      out.after_exit = { button: $('btn-play').textContent, progress: $('progress-text').textContent };
    }
  } catch (e) {
    out.failure = String((e && e.stack) || e);
  }
  S.post({ done: out });
})();
