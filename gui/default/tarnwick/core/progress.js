// Download progress of one file from the block counts of "DownloadProgress".
(function (TW) {
  'use strict';

  const kParts = ['reused', 'copiedFromOrigin', 'copiedFromElsewhere', 'pulled', 'pulling'];

  // Percentages per part; "pulling" shows at least 1 % while there is any,
  // and the rest at most 99 % until every block is in.
  function percentages(p) {
    const out = {};
    const total = Number(p && p.total);
    for (const k of kParts) out[k] = 0;
    if (!(total > 0)) return out;
    let done = 0;
    for (const k of kParts) {
      const v = Number(p[k]);
      out[k] = Number.isFinite(v) && v > 0 ? (100 * v) / total : 0;
      if (k !== 'pulling') done += out[k];
    }
    const finished = kParts.reduce((s, k) => s + (k === 'pulling' ? 0 : Number(p[k]) || 0), 0) >= total;
    if (out.pulling > 0 && out.pulling < 1) out.pulling = 1;
    if (!finished && done > 99) {
      const f = 99 / done;
      for (const k of kParts) if (k !== 'pulling') out[k] *= f;
    }
    for (const k of kParts) out[k] = Math.floor(out[k] * 10) / 10;
    return out;
  }

  const api = {percentages};
  TW.progress = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(globalThis.TW = globalThis.TW || {});
