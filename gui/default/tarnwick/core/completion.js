// Completion of a device: how much of the folders it shares it already has.
(function (TW) {
  'use strict';

  // Sums the per-folder completion records {globalBytes, needBytes, needItems,
  // needDeletes} and gives the percentage: 100 when there is nothing (a new
  // device), 95 when only deletions are needed, else floor(100 * (1 - need/global)).
  function completion(records) {
    const sum = {globalBytes: 0, needBytes: 0, needItems: 0, needDeletes: 0};
    for (const r of records || []) {
      for (const k of Object.keys(sum)) {
        const v = Number(r && r[k]);
        if (Number.isFinite(v) && v > 0) sum[k] += v;
      }
    }
    let pct;
    if (sum.needBytes === 0 && sum.needDeletes > 0) pct = 95;
    else if (sum.globalBytes === 0) pct = 100;
    else pct = Math.floor(100 * (1 - sum.needBytes / sum.globalBytes));
    sum.completion = Math.min(100, Math.max(0, pct));
    return sum;
  }

  const api = {completion};
  TW.completion = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(globalThis.TW = globalThis.TW || {});
