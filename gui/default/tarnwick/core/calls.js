// Helpers for the dialogs' requests through the page's Http (http.js): a request settled
// into a plain result, and tickets for answers that may arrive out of order.
(function (TW) {
  'use strict';

  // The request's promise as {ok: true, data} or {ok: false, status, text}; never throws.
  // status 0 is a failed connection.
  async function settle(request) {
    try {
      return {ok: true, data: await request};
    } catch (e) {
      return {ok: false, status: (e && e.status) || 0, text: String((e && e.message) || '')};
    }
  }

  // Only the answer to the newest ticket counts:
  // const t = seq.next(); ...await...; if (!seq.isNewest(t)) drop the answer.
  function sequence() {
    let newest = 0;
    return {next: () => ++newest, isNewest: (t) => t === newest};
  }

  const api = {settle, sequence};
  TW.calls = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(globalThis.TW = globalThis.TW || {});
