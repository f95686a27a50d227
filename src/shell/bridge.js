(function () {
  'use strict';
  if (window.top !== window.self) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers["@handler_name@"];
  if (!port) return;
  var key = "@key@";
  var listeners = new Map();
  var nextId = 1;
  function invoke(cmd, args) {
    return port.postMessage({ key: key, cmd: String(cmd), args: args === undefined ? {} : args })
      .then(function (answerJson) { return JSON.parse(answerJson); });
  }
  function listen(name, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen needs a function');
    name = String(name);
    var id = nextId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return Promise.resolve(function unlisten() { listeners.get(name).delete(id); });
  }
  function deliver(name, payloadJson) {
    var set = listeners.get(name);
    if (!set) return;
    var payload = JSON.parse(payloadJson);
    set.forEach(function (handler) {
      try { handler({ event: name, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  var bridge = Object.freeze({
    core: Object.freeze({ invoke: invoke }),
    event: Object.freeze({ listen: listen }),
    deliver: deliver
  });
  Object.defineProperty(window, "@global@", { value: bridge, writable: false, configurable: false, enumerable: false });
})();
