// The page side of hostile_news.py. The demo service publishes news items whose fields are not
// texts; the launcher's news thread passes them on in its state events. Waits for them, signs in
// and reports what the home view, the news view, the account card, the server card and the memory
// slider show, with a screenshot of each view.
(async function () {
  const S = veltrinSteps;
  const $ = (id) => document.getElementById(id);
  const out = { errors: [] };
  window.addEventListener('error', (e) => out.errors.push(String(e.message)));
  const newsCount = () => document.querySelectorAll('#news-feed .news-item').length;
  try {
    out.ready = await S.ready();
    await S.until(() => newsCount() >= 8);
    out.logged_in = await S.signInDemo();
    show('home');
    await S.until(() => /Онлайн/.test($('online').textContent));
    out.news = [...document.querySelectorAll('#news-feed .news-item')].map((n) => n.textContent.replace(/\s+/g, ' ').trim());
    out.account = [$('open-profile').className, $('nick-mini').textContent, $('auth-state').textContent];
    out.cards = [...document.querySelectorAll('#cards .card b')].map((b) => b.textContent);
    out.server = $('online').textContent.trim();
    out.ram = $('ram').value;
    await S.settle(300);
    await S.step({ shot: 'home' });
    show('news');
    await S.settle(300);
    await S.step({ shot: 'news' });
  } catch (e) {
    out.failure = String((e && e.stack) || e);
  }
  S.post({ done: out });
})();
