// Where a connection's address is: this machine, the LAN, or a place looked up.
(function (TW) {
  'use strict';

  // The host of "host:port", "[v6]:port", a bare host or "scheme://host:port/...".
  function hostOf(address) {
    let a = String(address || '').trim();
    const scheme = a.indexOf('://');
    if (scheme >= 0) a = a.slice(scheme + 3);
    a = a.split(/[/?#]/)[0];
    if (a.startsWith('[')) {
      const end = a.indexOf(']');
      return end < 0 ? '' : a.slice(1, end);
    }
    const colons = (a.match(/:/g) || []).length;
    if (colons === 1) return a.slice(0, a.indexOf(':'));
    return a;  // a bare IPv4 address, host name or IPv6 address
  }

  function ipv4(host) {
    const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(host);
    if (!m) return null;
    const b = m.slice(1).map(Number);
    return b.every((x) => x <= 255) ? b : null;
  }

  // The first 16 bits of an IPv6 address, or null.
  function ipv6Head(host) {
    if (!host.includes(':') || !/^[0-9a-fA-F:.]+(%.+)?$/.test(host)) return null;
    if (host.startsWith('::')) return 0;
    return parseInt(host.split(':')[0], 16);
  }

  // 'local', 'lan', 'public', or '' for what is no IP address.
  function classify(host) {
    const v4 = ipv4(host);
    if (v4) {
      if (v4[0] === 127) return 'local';
      if (v4[0] === 10 || (v4[0] === 172 && v4[1] >= 16 && v4[1] <= 31) ||
          (v4[0] === 192 && v4[1] === 168)) {
        return 'lan';
      }
      return 'public';
    }
    const bare = host.replace(/%.*$/, '');  // the zone of a link-local address
    const h = ipv6Head(bare);
    if (h === null) return '';
    if (bare === '::1' || /^(0{1,4}:){7}0{0,3}1$/.test(bare)) return 'local';
    if ((h & 0xfe00) === 0xfc00 || (h & 0xffc0) === 0xfe80) return 'lan';
    return 'public';
  }

  // A lookup answer {country, province, city} as at most two distinct parts,
  // the country left out when it is China.
  function placeText(answer) {
    const parts = [];
    for (const k of ['country', 'province', 'city']) {
      const v = String((answer && answer[k]) || '').trim();
      if (!v || (k === 'country' && (v === '中国' || v.toLowerCase() === 'china'))) continue;
      if (!parts.includes(v)) parts.push(v);
    }
    return parts.slice(0, 2).join(' ');
  }

  // Looks each public address up once through `lookup(host)` (a promise of the
  // answer); `changed` runs when a place arrives.
  class Locator {
    constructor(lookup, changed) {
      this.lookup = lookup;
      this.changed = changed || (() => {});
      this.places = new Map();  // host -> text ('' while asked or unknown)
    }

    // {kind: 'local'|'lan'|'public'|'', host, place}; starts the lookup once.
    locate(address) {
      const host = hostOf(address);
      const kind = classify(host);
      if (kind !== 'public') return {kind, host, place: ''};
      if (!this.places.has(host)) {
        this.places.set(host, '');
        Promise.resolve()
          .then(() => this.lookup(host))
          .then((answer) => {
            this.places.set(host, placeText(answer));
            this.changed(host);
          }, () => {});
      }
      return {kind, host, place: this.places.get(host)};
    }
  }

  const api = {hostOf, classify, placeText, Locator};
  TW.location = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(globalThis.TW = globalThis.TW || {});
