// The script the shell injects into the page's main frame before any page
// script runs: the shell's flag, and the invoke/listen functions of the bridge.
// "%TOKEN%" is replaced by a random value per window; every message begins with
// it, and one that does not is not the page's own.
#pragma once

namespace tamrisk::shell::gtk {

inline constexpr const char* kBridgeScript = R"JS((function () {
  "use strict";
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tamrisk;
  if (!channel || window.top !== window) return;
  var token = "%TOKEN%";
  // This load's own name: the window keeps listeners per load, and events
  // addressed to another load are not this page's.
  var page = Array.prototype.map.call(crypto.getRandomValues(new Uint8Array(16)), function (b) {
    return (b + 256).toString(16).slice(1);
  }).join("");
  var listeners = new Map();
  var nextId = 0;
  function send(message) {
    message.page = page;
    return channel.postMessage(token + JSON.stringify(message)).then(function (text) {
      var answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.value;
    });
  }
  var bridge = Object.freeze({
    invoke: function (cmd, args) {
      return send({ kind: "invoke", cmd: String(cmd), args: args === undefined ? {} : args });
    },
    listen: function (event, handler) {
      var id = ++nextId;
      listeners.set(id, handler);
      return send({ kind: "listen", event: String(event), id: id }).then(
        function () { return id; },
        function (e) { listeners.delete(id); throw e; });
    },
    unlisten: function (event, id) {
      listeners.delete(id);
      return send({ kind: "unlisten", event: String(event), id: id });
    }
  });
  function deliver(to, ids, event, payload) {
    if (to !== page) return;
    ids.forEach(function (id) {
      var handler = listeners.get(id);
      if (!handler) return;
      try {
        handler({ event: event, id: id, payload: payload });
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    });
  }
  Object.defineProperty(window, "__TAMRISK__", { value: bridge });
  Object.defineProperty(window, "__TAMRISK_DELIVER__", { value: deliver });
  Object.defineProperty(window, "__TAMRISK_DESKTOP__", { value: true });
})();
)JS";

}  // namespace tamrisk::shell::gtk
