// REST addresses and what a failed call does.
(function (TW) {
  'use strict';

  // "rest/" + path with the parameters escaped; always relative to the page.
  function url(path, params) {
    let u = 'rest/' + String(path).replace(/^\/+/, '');
    const q = Object.entries(params || {})
      .filter(([, v]) => v !== undefined && v !== null)
      .map(([k, v]) => encodeURIComponent(k) + '=' + encodeURIComponent(String(v)));
    return q.length ? u + '?' + q.join('&') : u;
  }

  // What a failure of a call does: 'offline' for no answer (status 0), 'local'
  // when the call expects that status (the caller shows its own fallback),
  // else 'dialog' (the HTTP-error dialog with the server's text).
  function failureAction(status, expected) {
    if (!status) return 'offline';
    if (expected === true || (Array.isArray(expected) && expected.includes(status))) return 'local';
    return status >= 400 && status <= 599 ? 'dialog' : 'local';
  }

  // The calls whose failures are expected: the upgrade check (no internet),
  // the address lookup (503 when the service is unreachable) and a folder's
  // status and completion before it runs (404).
  const kExpected = {
    'system/upgrade': true,
    'svc/ip/lookup': [503],
    'db/status': [404],
    'db/completion': [404],
  };

  function expectedFor(path) {
    return kExpected[String(path).replace(/^\/+/, '').split('?')[0]];
  }

  // A trigger for run() (a promise) with one run at a time: a trigger during
  // a run makes one more run after it, however many triggers came.
  function serial(run) {
    let busy = false;
    let again = false;
    const go = () => {
      if (busy) {
        again = true;
        return;
      }
      busy = true;
      Promise.resolve()
        .then(run)
        .catch(() => {})
        .then(() => {
          busy = false;
          if (again) {
            again = false;
            go();
          }
        });
    };
    return go;
  }

  const api = {url, failureAction, expectedFor, serial};
  TW.api = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(globalThis.TW = globalThis.TW || {});
