// @ts-check
// Lumora bridge: installs window.lumora before any page script runs. The program serves this
// file as /bridge.js (built into it); the page's type check covers it.
(function () {
  'use strict';
  if (window.lumora) return;
  var bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  var client = '';
  for (var i = 0; i < bytes.length; i++) client += (bytes[i] + 256).toString(16).slice(1);
  var nextId = 1;
  /**
   * @typedef {object} Pending
   * @property {(value: unknown) => void} resolve
   * @property {(reason: Error) => void} reject
   * @property {number} reopened  how often the stream had opened again when the call was made
   * @property {boolean} accepted  the program took the call (its POST answered 202)
   */
  /** @typedef {{ kind?: string, id?: number, result?: unknown, error?: unknown, name?: string, data?: unknown }} Message */
  /** @type {Map<number, Pending>} */
  var pending = new Map();
  /** @type {Map<string, Set<(value: unknown) => void>>} */
  var listeners = new Map();

  /** @param {number} id @param {string} text */
  function fail(id, text) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    p.reject(new Error(text));
  }
  /** @param {Message} msg */
  function settle(msg) {
    var id = /** @type {number} */ (msg.id);
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (typeof msg.error === 'string') p.reject(new Error(msg.error));
    else p.resolve(msg.result === undefined ? null : msg.result);
  }
  /** @param {Message} msg */
  function dispatch(msg) {
    var set = listeners.get(/** @type {string} */ (msg.name));
    if (!set) return;
    Array.from(set).forEach(function (cb) {
      try { cb(msg.data); } catch (e) { console.error(e); }
    });
  }

  // Answers travel on the event stream. When it opens again after a break, answers given while
  // it was down may be gone (no Last-Event-ID, or more than the program keeps): the page asks
  // for every call it still waits for, gets the answers the program kept, keeps waiting for
  // the calls still running, and ends the rest with a clear text instead of waiting for ever.
  var lostText = '连接中断，这一次的结果请到素材库查看';
  var openings = 0;
  var reopenings = 0;  // openings after a break
  /** @param {number[]} ids */
  function resync(ids) {
    if (ids.length === 0) return;
    fetch('/bridge/resync?client=' + client, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(ids),
      credentials: 'same-origin',
      cache: 'no-store'
    }).then(function (res) {
      if (!res.ok) return;  // the next opening asks again
      return res.json().then(function (/** @type {{ running?: unknown, answers?: unknown }} */ b) {
        var running = Array.isArray(b.running) ? b.running : [];
        if (Array.isArray(b.answers)) b.answers.forEach(function (/** @type {Message} */ m) { if (m) settle(m); });
        ids.forEach(function (id) { if (running.indexOf(id) < 0) fail(id, lostText); });
      });
    }).catch(function () { /* the stream's next opening asks again */ });
  }

  var stream = new EventSource('/bridge/events?client=' + client);
  stream.onopen = function () {
    if (openings++ === 0) return;  // answers made before the first opening wait for it
    reopenings++;
    /** @type {number[]} */
    var ids = [];
    pending.forEach(function (p, id) { if (p.accepted) ids.push(id); });
    resync(ids);
  };
  stream.onmessage = function (ev) {
    /** @type {Message} */
    var msg;
    try { msg = JSON.parse(ev.data); } catch (e) { return; }
    if (!msg || typeof msg !== 'object') return;
    if (msg.kind === 'result') settle(msg);
    else if (msg.kind === 'event') dispatch(msg);
  };

  // A burst of calls (a batch starting ten tasks) would send every request from one task and
  // hold the page up (a fetch costs the page a few ms): the first call of a task goes out at
  // once, the rest one per task of their own, always in call order.
  /** @type {Array<() => void>} */
  var outbox = [];
  var sentNow = 0;      // requests sent since the channel last had a turn
  var posted = false;
  var channel = typeof MessageChannel === 'function' ? new MessageChannel() : null;
  function post() {
    if (!posted && channel) { posted = true; channel.port2.postMessage(0); }
  }
  if (channel) channel.port1.onmessage = function () {
    posted = false;
    sentNow = 0;
    var next = outbox.shift();
    if (next) { sentNow = 1; next(); }
    if (outbox.length || sentNow) post();
  };
  /** @param {() => void} send */
  function sendSoon(send) {
    if (!channel) { send(); return; }
    if (outbox.length === 0 && sentNow < 1) { sentNow++; post(); send(); return; }
    outbox.push(send);
    post();
  }

  /** @param {string} method @param {...unknown} args @returns {Promise<unknown>} */
  function call(method, ...args) {
    return new Promise(function (resolve, reject) {
      /** @type {string} */
      var body;
      try { body = JSON.stringify(args); } catch (e) { reject(new Error('参数无法转换为 JSON')); return; }
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject, reopened: reopenings, accepted: false });
      sendSoon(function () {
        fetch('/bridge/' + encodeURIComponent(String(method)) + '?client=' + client + '&call=' + id, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: body,
          credentials: 'same-origin',
          cache: 'no-store'
        }).then(function (res) {
          if (res.ok) {
            var p = pending.get(id);
            if (!p) return;
            p.accepted = true;
            // The stream broke and opened again while this call was on its way: its answer
            // may have gone out on the old connection.
            if (p.reopened !== reopenings) resync([id]);
            return;
          }
          return res.json().then(function (/** @type {{ error?: unknown } | null} */ b) {
            return b && typeof b.error === 'string' ? b.error : '';
          }, function () { return ''; })
            .then(function (text) { fail(id, text || ('调用失败 (HTTP ' + res.status + ')')); });
        }, function () { fail(id, '无法连接到程序'); });
      });
    });
  }
  /** @param {string} name @param {(value: unknown) => void} cb @returns {() => void} */
  function on(name, cb) {
    if (typeof cb !== 'function') throw new TypeError('lumora.on needs a function');
    var set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    set.add(cb);
    return function () { off(name, cb); };
  }
  /** @param {string} name @param {(value: unknown) => void} [cb] */
  function off(name, cb) {
    if (cb === undefined) { listeners.delete(name); return; }
    var set = listeners.get(name);
    if (set) { set.delete(cb); if (set.size === 0) listeners.delete(name); }
  }
  Object.defineProperty(window, 'lumora', {
    value: Object.freeze({ call: call, on: on, off: off }),
    writable: false, configurable: false, enumerable: true
  });
})();
