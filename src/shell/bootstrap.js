// Injected into every document of our own origin before its scripts run.
// %KEY% and %LABEL% are filled in by the shell; qwebchannel.js precedes this.
(function () {
  "use strict";
  if (location.origin !== "app://localhost" || window.__shellIpc) return;
  var KEY = "%KEY%";
  var queue = [];
  var bridge = null;
  var dialogs = new Map();
  var nextDialog = -1;

  function post(text) {
    if (bridge) bridge.send(KEY, text);
    else queue.push(text);
  }

  var ipc = {
    label: "%LABEL%",
    onmessage: null,
    send: function (text) {
      post(String(text));
    },
  };
  Object.defineProperty(window, "__shellIpc", { value: ipc, enumerable: false, configurable: false, writable: false });

  function deliver(text) {
    // Replies to the dialog replacements below use negative ids.
    var m = /^\{"id":(-\d+),/.exec(text);
    if (m) {
      var resolve = dialogs.get(Number(m[1]));
      if (resolve) {
        dialogs.delete(Number(m[1]));
        try {
          resolve(JSON.parse(text).value === true);
        } catch (e) {
          resolve(false);
        }
      }
      return;
    }
    if (typeof ipc.onmessage === "function") ipc.onmessage(text);
  }

  new QWebChannel(qt.webChannelTransport, function (channel) {
    bridge = channel.objects.bridge;
    bridge.message.connect(deliver);
    var pending = queue;
    queue = [];
    pending.forEach(function (t) {
      bridge.send(KEY, t);
    });
  });

  // Native message boxes in place of the page's own: alert does not hold up
  // the page, confirm answers with a promise.
  window.alert = function (message) {
    post(JSON.stringify({ id: 0, cmd: "dialog|alert", args: { message: String(message === undefined ? "" : message) } }));
  };
  window.confirm = function (message) {
    var id = nextDialog--;
    return new Promise(function (resolve) {
      dialogs.set(id, resolve);
      post(JSON.stringify({ id: id, cmd: "dialog|confirm", args: { message: String(message === undefined ? "" : message) } }));
    });
  };
})();
