// Which language the page speaks.
(function (TW) {
  'use strict';

  // The available language a text names exactly (case-blind), else ''.
  function named(text, available) {
    const t = String(text || '').toLowerCase();
    return available.find((a) => a.toLowerCase() === t) || '';
  }

  // The "lang" parameter, then the remembered choice, each only when it names
  // an available language (the choice becomes a fetched file name); then the
  // first browser language that is a case-blind prefix of an available one
  // ("zh" gives "zh-CN", "zh-tw" nothing); then the default.
  function choose({param, remembered, browser, available, fallback = 'zh-CN'}) {
    const fromParam = named(param, available);
    if (fromParam) return {lang: fromParam, remember: true};
    const fromStore = named(remembered, available);
    if (fromStore) return {lang: fromStore, remember: false};
    for (const b of browser || []) {
      const p = String(b || '').toLowerCase();
      if (!p) continue;
      const hit = available.find((a) => a.toLowerCase().startsWith(p));
      if (hit) return {lang: hit, remember: false};
    }
    return {lang: fallback, remember: false};
  }

  const api = {choose, named};
  TW.language = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(globalThis.TW = globalThis.TW || {});
