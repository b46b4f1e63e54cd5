// The cells of a device's identicon: a 5 by 5 pattern, mirrored left to right,
// read from the device ID's characters.
(function (TW) {
  'use strict';

  // [[x, y], ...] of the filled cells.
  function cells(id) {
    const s = String(id || '').replace(/-/g, '');
    const out = [];
    for (let y = 0; y < 5; y++) {
      for (let x = 0; x < 3; x++) {
        const c = s.charCodeAt(y * 3 + x) || 0;
        if (c % 2 === 1) {
          out.push([x, y]);
          if (x < 2) out.push([4 - x, y]);
        }
      }
    }
    return out;
  }

  const api = {cells};
  TW.identicon = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(globalThis.TW = globalThis.TW || {});
