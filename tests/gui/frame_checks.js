// Settings in the real window: the harness clicks every switch and control of the view, scrolled
// as a player would have it, and after each click the page reports where its frame is. The two
// confirmations are answered by the harness (cancelled), and two direct confirmations check the
// answers of the launcher's own dialog.
(async function () {
  const S = veltrinSteps;
  const $ = (id) => document.getElementById(id);
  const out = { steps: [] };
  try {
    out.ready = await S.ready();
    show('settings');
    const view = $('tab-settings');
    view.scrollTop = view.scrollHeight;
    await S.frames();
    out.before = S.frame();
    const checked = () => ['tog-full', 'tog-auto', 'tog-min', 'tog-join'].map((id) => $(id).checked);
    const targets = [
      ['tog-min', $('tog-min').closest('label').querySelector('.track')],
      ['tog-min caption', $('tog-min').closest('label').querySelector('b')],
      ['tog-full', $('tog-full').closest('label').querySelector('.track')],
      ['tog-auto', $('tog-auto').closest('label').querySelector('.note')],
      ['tog-join', $('tog-join').closest('label').querySelector('.track')],
      ['ram', $('ram')],
      ['java label', document.querySelector('label[for="java-pick"] b')],
      ['java-pick', $('java-pick')],
      ['jvm-args label', document.querySelector('label[for="jvm-args"] b')],
      ['jvm-args', $('jvm-args')],
      ['btn-reinstall', $('btn-reinstall')],
      ['btn-clear', $('btn-clear')],
    ];
    for (const [name, el] of targets) {
      const at = await S.bring(view, el);
      const toggles = checked();
      // Whether the click switched a switch is read as the click is handled: a launcher state
      // sent before the setting was saved may still arrive and show the old value for a while.
      let toggled = null;
      S.arrival(el, name, () => {
        toggled = checked().some((v, i) => v !== toggles[i]);
      });
      await S.step({ click: name, at });
      await S.frames();
      out.steps.push(Object.assign({ name, toggled }, S.frame()));
    }
    // Keys that scroll a document: none may move the frame.
    // (From a switch of the view: Tab moves the focus through the view, not to the title bar.)
    $('tog-full').focus({ preventScroll: true });
    await S.step({ keys: ['Tab', 'Tab', 'Page_Down', 'End', 'Down', 'Page_Up', 'Home', 'Up'] });
    await S.frames();
    out.steps.push(Object.assign({ name: 'keys' }, S.frame()));
    let answer = null;
    setTimeout(() => {
      answer = window.confirm('Проверка: ответ ОК');
    }, 0);
    await S.step({ confirm: 'accept' });
    out.confirm_ok = answer;
    setTimeout(() => {
      answer = window.confirm('Проверка: ответ Отмена');
    }, 0);
    await S.step({ confirm: 'cancel' });
    out.confirm_cancel = answer;
    out.progress_text = $('progress-text').textContent;
  } catch (e) {
    out.failure = String((e && e.stack) || e);
  }
  S.post({ done: out });
})();
