// The page's one road to the REST API: relative addresses, the CSRF header,
// and what a failure does (offline, the HTTP-error dialog, or nothing).
(function (TW) {
  'use strict';

  class Http {
    // id5: the first five characters of the device ID; failed(action, text)
    // is told about failures that are not the caller's to show.
    constructor({id5, fetch, cookie, failed}) {
      this.header = 'X-CSRF-Token-' + id5;
      this.cookieName = 'CSRF-Token-' + id5;
      this.fetch = fetch || ((...a) => globalThis.fetch(...a));
      this.cookie = cookie || (() => document.cookie);
      this.failed = failed || (() => {});
    }

    token() {
      for (const part of String(this.cookie()).split(';')) {
        const eq = part.indexOf('=');
        if (eq > 0 && part.slice(0, eq).trim() === this.cookieName) return part.slice(eq + 1).trim();
      }
      return '';
    }

    // path: relative to "rest/"; opts: {params, method, body (object: JSON;
    // URLSearchParams: a form), text: true for a plain-text answer}.
    request(path, opts = {}) {
      const headers = {[this.header]: this.token()};
      let body;
      if (opts.body instanceof URLSearchParams) body = opts.body;
      else if (opts.body !== undefined) {
        body = JSON.stringify(opts.body);
        headers['Content-Type'] = 'application/json';
      }
      const url = TW.api.url(path, opts.params);
      const expected = opts.expected !== undefined ? opts.expected : TW.api.expectedFor(path);
      const fail = (status, text) => {
        const action = TW.api.failureAction(status, expected);
        if (action !== 'local') this.failed(action, text, status);
        const e = new Error(text);
        e.status = status;
        throw e;
      };
      return this.fetch(url, {method: opts.method || 'GET', headers, body, credentials: 'same-origin'})
        .catch(() => fail(0, ''))
        .then(async (res) => {
          if (!res.ok) return fail(res.status, (await res.text().catch(() => '')).trim());
          if (opts.text) return res.text();
          const t = await res.text();
          return t ? JSON.parse(t) : null;
        });
    }

    get(path, params, opts) {
      return this.request(path, Object.assign({params}, opts));
    }

    post(path, body, opts) {
      return this.request(path, Object.assign({method: 'POST', body}, opts));
    }
  }

  const api = {Http};
  TW.http = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(globalThis.TW = globalThis.TW || {});
