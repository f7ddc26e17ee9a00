/*
 * Holds the page's half of the command bridge as one script. A call is posted to the native
 * handler, whose answer is a JSON envelope that resolves or rejects the caller's promise. Events
 * travel the other way: native code calls `_dispatch`, which runs the listeners registered under
 * that name. The window operations and the drag region use the same call path.
 */
#include "shell/bridge_script.h"

namespace veltrin::shell {

// The script does nothing when the bridge already exists or the message handler is missing, so the
// handler must be registered before a page loads. A listener is stored once its id has come back,
// so an event dispatched before then does not reach it. An exception from a handler is thrown
// again from a timer, which lets the remaining listeners run. A press on a control inside the
// region starts no drag.
const char kBridgeScript[] = R"JS((function () {
  'use strict';
  if (window.__VELTRIN__) return;
  var channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.veltrin;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);

  function invoke(cmd, args) {
    var message = { cmd: String(cmd), args: args === undefined ? {} : args };
    return post(message).then(function (reply) {
      var answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }

  var listeners = new Map();  // id -> {event, handler}
  function listen(name, handler) {
    return invoke('plugin:event|listen', { event: name, handler: 0 }).then(function (id) {
      listeners.set(id, { event: name, handler: handler });
      return function unlisten() {
        listeners.delete(id);
        return invoke('plugin:event|unlisten', { event: name, eventId: id }).then(function () {});
      };
    });
  }
  function dispatch(name, payload) {
    listeners.forEach(function (l, id) {
      if (l.event !== name) return;
      try {
        l.handler({ event: name, id: id, payload: payload });
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    });
  }

  function windowCall(command) {
    return function () {
      return invoke('plugin:window|' + command, { label: 'main' }).then(function () {});
    };
  }
  var current = Object.freeze({
    label: 'main',
    minimize: windowCall('minimize'),
    toggleMaximize: windowCall('toggle_maximize'),
    close: windowCall('close'),
    startDragging: windowCall('start_dragging'),
  });

  var bridge = Object.freeze({
    core: Object.freeze({ invoke: invoke }),
    event: Object.freeze({ listen: listen }),
    window: Object.freeze({ getCurrent: function () { return current; } }),
    _dispatch: dispatch,
  });
  Object.defineProperty(window, '__VELTRIN__', {
    value: bridge, writable: false, enumerable: false, configurable: false,
  });

  var controls = 'button, a, input, select, textarea, label, [contenteditable]';
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    var region = e.target.closest('[data-veltrin-drag-region]');
    if (!region) return;
    var control = e.target.closest(controls);
    if (control && region.contains(control)) return;
    var command = e.detail === 2 ? 'internal_toggle_maximize' : 'start_dragging';
    invoke('plugin:window|' + command, { label: 'main' }).catch(function () {});
  }, true);
})();
)JS";

}  // namespace veltrin::shell
