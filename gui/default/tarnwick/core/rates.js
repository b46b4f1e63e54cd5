// Transfer rates from byte counters read at two refreshes.
(function (TW) {
  'use strict';

  // Bytes per second between two readings; 0 for the first reading, a
  // non-positive interval or a counter that went down (a reconnect).
  function rate(prev, cur) {
    if (!prev || !cur) return 0;
    const secs = (cur.at - prev.at) / 1000;
    const r = (cur.bytes - prev.bytes) / secs;
    return secs > 0 && Number.isFinite(r) && r > 0 ? r : 0;
  }

  // Per key and in total: {in, out} rates from "inBytesTotal"/"outBytesTotal"
  // style counters. `prev` is the previous result (or null), `counters` maps a
  // key to {in, out}, `total` is {in, out}, `at` the reading time in ms.
  function update(prev, counters, total, at) {
    const next = {at, keys: {}, total: null};
    const one = (old, c) => {
      const r = {in: c.in, out: c.out, inRate: 0, outRate: 0};
      if (old) {
        r.inRate = rate({at: prev.at, bytes: old.in}, {at, bytes: c.in});
        r.outRate = rate({at: prev.at, bytes: old.out}, {at, bytes: c.out});
      }
      return r;
    };
    for (const [k, c] of Object.entries(counters || {})) {
      next.keys[k] = one(prev && prev.keys[k], c);
    }
    next.total = one(prev && prev.total, total || {in: 0, out: 0});
    return next;
  }

  const api = {rate, update};
  TW.rates = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(globalThis.TW = globalThis.TW || {});
