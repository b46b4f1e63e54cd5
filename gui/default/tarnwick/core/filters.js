// Display filters: numbers, byte units, durations and texts as the page shows them.
(function (TW) {
  'use strict';

  // A finite number, else 0: the page never shows NaN or Infinity.
  function alwaysNumber(v) {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  }

  // Three significant digits from 1 upwards; whole numbers below the first step.
  function scaled(n, step, units, unit) {
    n = alwaysNumber(n);
    let i = 0;
    while (Math.abs(n) >= step && i < units.length - 1) {
      n /= step;
      i++;
    }
    if (i === 0 && Math.round(Math.abs(n)) < step) return Math.round(n) + ' ' + unit;
    if (Math.abs(n) >= step - 0.5 && i < units.length - 1) {
      // Rounds up to the next step: 1023.9 KiB shows as 1.00 MiB.
      n /= step;
      i++;
    }
    if (i === 0) return Math.round(n) + ' ' + unit;
    let d = Math.abs(n) < 10 ? 2 : Math.abs(n) < 100 ? 1 : 0;
    let s = n.toFixed(d);
    // 9.999 rounds to "10.00": one digit too many.
    if (d > 0 && Math.abs(Number(s)) >= Math.pow(10, 3 - d)) s = n.toFixed(d - 1);
    return s + ' ' + units[i] + unit;
  }

  function binary(n, unit = 'B') {
    return scaled(n, 1024, ['', 'Ki', 'Mi', 'Gi', 'Ti', 'Pi'], unit);
  }

  function metric(n, unit = 'B') {
    return scaled(n, 1000, ['', 'k', 'M', 'G', 'T', 'P'], unit);
  }

  // Seconds as days, hours, minutes and seconds, zero parts left out.
  function duration(seconds) {
    let s = Math.max(0, Math.floor(alwaysNumber(seconds)));
    const parts = [];
    for (const [size, name] of [[86400, '天'], [3600, '小时'], [60, '分'], [1, '秒']]) {
      const k = Math.floor(s / size);
      s -= k * size;
      if (k > 0) parts.push(k + name);
    }
    return parts.length ? parts.join(' ') : '0秒';
  }

  // The last element of a path, "/" or "\" separated, trailing separators ignored.
  function basename(path) {
    const p = String(path ?? '').replace(/[\\/]+$/, '');
    const i = Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'));
    return p.slice(i + 1);
  }

  // The part of an error text after its last colon.
  function lastErrorComponent(text) {
    const t = String(text ?? '');
    const i = t.lastIndexOf(':');
    return i < 0 ? t : t.slice(i + 1).trim();
  }

  // "folderPath" -> "Folder Path", "deviceID" -> "Device ID".
  function unCamelCase(text) {
    const t = String(text ?? '')
      .replace(/([a-z0-9])([A-Z])/g, '$1 $2')
      .replace(/([A-Z]+)([A-Z][a-z])/g, '$1 $2');
    return t.charAt(0).toUpperCase() + t.slice(1);
  }

  function localeNumber(n, decimals = 0) {
    return alwaysNumber(n).toLocaleString('zh-CN', {
      minimumFractionDigits: decimals,
      maximumFractionDigits: decimals,
    });
  }

  // An RFC 3339 time as local "YYYY-MM-DD HH:MM:SS"; '' for no or a zero time.
  function datetime(text) {
    const d = new Date(String(text ?? ''));
    if (!Number.isFinite(d.getTime()) || d.getFullYear() <= 1) return '';
    const p = (n) => String(n).padStart(2, '0');
    return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + ' ' +
      p(d.getHours()) + ':' + p(d.getMinutes()) + ':' + p(d.getSeconds());
  }

  const api = {alwaysNumber, datetime, binary, metric, duration, basename, lastErrorComponent, unCamelCase,
    localeNumber};
  TW.filters = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(globalThis.TW = globalThis.TW || {});
