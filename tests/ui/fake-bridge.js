// A stand-in for the launcher's script bridge (docs/bridge.md), injected at document start like
// the real one. It records every call and answers from a table the test fills in:
//   window.__fake.calls                    every {cmd, args} in call order
//   window.__fake.reply(cmd, value)        answer cmd with value from now on
//   window.__fake.fail(cmd, text)          reject cmd with text from now on
//   window.__fake.hold(cmd)                keep cmd's calls pending; settle them with
//   window.__fake.settle(cmd, i, value)    / window.__fake.reject(cmd, i, text)
//   window.__fake.emit(name, payload)      deliver an event to the page's listeners
// Initial answers come from window.__FAKE_CONFIG__ = {replies: {cmd: value}, failures: {cmd: text},
// held: [cmd], parts: {core, event, window}} set by an earlier init script.
(() => {
  const config = window.__FAKE_CONFIG__ || {};
  const parts = Object.assign({ core: true, event: true, window: true }, config.parts || {});
  const replies = Object.assign({}, config.replies || {});
  const failures = Object.assign({}, config.failures || {});
  const held = new Set(config.held || []);
  const pending = {};
  const listeners = new Map();
  const calls = [];
  let nextId = 1;

  const WINDOW_COMMANDS = new Set([
    'plugin:window|minimize',
    'plugin:window|toggle_maximize',
    'plugin:window|close',
    'plugin:window|start_dragging',
    'plugin:window|internal_toggle_maximize',
  ]);

  function invoke(cmd, args) {
    calls.push({ cmd, args: JSON.parse(JSON.stringify(args === undefined ? null : args)) });
    if (cmd === 'plugin:event|listen') {
      const id = nextId++;
      listeners.set(id, { event: args.event, handler: args.handler });
      return Promise.resolve(id);
    }
    if (cmd === 'plugin:event|unlisten') {
      listeners.delete(args.eventId);
      return Promise.resolve(null);
    }
    if (cmd.startsWith('plugin:')) {
      return WINDOW_COMMANDS.has(cmd) ? Promise.resolve(null) : Promise.reject(`Command ${cmd} not allowed by ACL`);
    }
    if (held.has(cmd)) {
      return new Promise((resolve, reject) => {
        (pending[cmd] = pending[cmd] || []).push({ resolve, reject });
      });
    }
    if (Object.prototype.hasOwnProperty.call(failures, cmd)) return Promise.reject(failures[cmd]);
    if (Object.prototype.hasOwnProperty.call(replies, cmd)) {
      return Promise.resolve(JSON.parse(JSON.stringify(replies[cmd])));
    }
    return Promise.reject(`unexpected command ${cmd}`);
  }

  const bridge = {};
  if (parts.core) bridge.core = { invoke: (cmd, args) => invoke(cmd, args === undefined ? {} : args) };
  if (parts.event) {
    bridge.event = {
      listen(event, handler) {
        // The handler itself stays in the page; only its registration is recorded.
        return invoke('plugin:event|listen', { event, handler }).then((eventId) => () =>
          invoke('plugin:event|unlisten', { event, eventId }),
        );
      },
    };
  }
  if (parts.window) {
    bridge.window = {
      getCurrent() {
        const call = (name) => () => invoke('plugin:window|' + name, { label: 'main' });
        return {
          minimize: call('minimize'),
          toggleMaximize: call('toggle_maximize'),
          close: call('close'),
          startDragging: call('start_dragging'),
        };
      },
    };
  }
  Object.defineProperty(window, '__VELTRIN__', { value: Object.freeze(bridge), writable: false });

  // Drag regions, as the real bridge handles them.
  const interactive = 'button, a, input, select, textarea, label';
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    const region = e.target.closest && e.target.closest('[data-veltrin-drag-region]');
    if (!region) return;
    const control = e.target.closest(interactive);
    if (control && region.contains(control)) return;
    invoke(e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging', {
      label: 'main',
    });
  });

  window.__fake = {
    calls,
    reply(cmd, value) {
      delete failures[cmd];
      held.delete(cmd);
      replies[cmd] = value;
    },
    fail(cmd, text) {
      held.delete(cmd);
      failures[cmd] = text;
    },
    hold(cmd) {
      held.add(cmd);
    },
    pendingCount(cmd) {
      return (pending[cmd] || []).length;
    },
    settle(cmd, index, value) {
      pending[cmd][index].resolve(JSON.parse(JSON.stringify(value)));
    },
    reject(cmd, index, text) {
      pending[cmd][index].reject(text);
    },
    emit(name, payload) {
      for (const [id, l] of listeners) {
        if (l.event === name) l.handler({ event: name, id, payload });
      }
    },
    listening() {
      return [...listeners.values()].map((l) => l.event);
    },
  };
})();
