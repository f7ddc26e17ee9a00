// Runs inside the launcher's page (test builds only, from VELTRIN_TEST_SCRIPT) and reports what
// the page could and could not do through the "veltrinTest" message handler. PORT is replaced by
// the harness with a loopback HTTP server that must never receive a request.
(async function () {
  const port = __PORT__;
  const out = {};
  const bridge = window.__VELTRIN__;
  const invoke = (cmd, args) => bridge.core.invoke(cmd, args);
  const refusal = async (cmd, args) => {
    try {
      return { resolved: await invoke(cmd, args) };
    } catch (e) {
      return { type: typeof e, text: e };
    }
  };
  const settle = (ms) => new Promise((r) => setTimeout(r, ms));
  try {
    out.bridge_frozen = Object.isFrozen(bridge) && Object.isFrozen(bridge.core);
    window.__VELTRIN__ = null;
    out.bridge_kept = window.__VELTRIN__ === bridge;
    out.inner_size = [window.innerWidth, window.innerHeight];

    out.window_action = await invoke('window_action', { action: 'nothing' });
    out.pack_update = await invoke('pack_update', {});
    out.mods_without_q = await refusal('mods', {});
    out.unknown = await refusal('Nope', {});
    out.acl_maximize = await refusal('plugin:window|maximize', { label: 'main' });
    out.acl_exit = await refusal('plugin:app|exit', {});
    out.acl_unknown_area = await refusal('plugin:nosuch|thing', {});
    out.app = [await invoke('plugin:app|name'), await invoke('plugin:app|version'),
               await invoke('plugin:app|identifier')];

    // Events arrive in emission order: once a later marker event has arrived, every event
    // emitted before it has too (or never will), so no wait here guesses a time.
    const seen = [];
    let marked = 0;
    const markedAfter = async (n) => {
      while (marked < n) await settle(10);
    };
    const unmark = await bridge.event.listen('gui-check-marker', () => marked++);
    const unlisten = await bridge.event.listen('gui-check', (e) => seen.push(e));
    const emits = [];
    for (let i = 0; i < 20; i++) emits.push(invoke('plugin:event|emit', { event: 'gui-check', payload: { i } }));
    await Promise.all(emits);
    await invoke('plugin:event|emit', { event: 'gui-check-marker', payload: {} });
    await markedAfter(1);
    await unlisten();
    await invoke('plugin:event|emit', { event: 'gui-check', payload: { i: 99 } });
    await invoke('plugin:event|emit', { event: 'gui-check-marker', payload: {} });
    await markedAfter(2);
    await unmark();
    out.events = seen.map((e) => [e.event, e.payload.i]);
    out.event_has_id = seen.length > 0 && typeof seen[0].id === 'number';

    const inline = document.createElement('script');
    inline.textContent = 'window.__inlineRan = true;';
    document.body.appendChild(inline);
    const styled = document.createElement('div');
    styled.style.color = 'rgb(1, 2, 3)';
    document.body.appendChild(styled);
    await settle(100);
    out.inline_script_ran = window.__inlineRan === true;
    out.inline_style = getComputedStyle(styled).color;

    out.http_image = await new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve('loaded');
      img.onerror = () => resolve('refused');
      img.src = 'http://127.0.0.1:' + port + '/pixel.png';
    });
    out.fetch = await fetch('http://127.0.0.1:' + port + '/fetch').then(() => 'fetched', () => 'refused');
    window.open('http://127.0.0.1:' + port + '/popup');
    location.href = 'http://127.0.0.1:' + port + '/navigate';
    await settle(500);
    out.still_here = location.href;
  } catch (e) {
    out.failure = String(e && e.stack || e);
  }
  window.webkit.messageHandlers.veltrinTest.postMessage(out);
})();
