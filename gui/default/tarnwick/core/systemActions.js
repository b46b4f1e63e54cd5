// Restart and upgrade requests, what the upgrade answer offers, and the page address
// after the HTTPS switch changed.
(function (TW) {
  'use strict';

  // Failures of these requests are the caller's to show, not the HTTP-error dialog's.
  const LOCAL = {expected: true};

  // After a restart that changes the scheme, the page moves after this delay.
  const SCHEME_SWITCH_DELAY_MS = 2500;

  // From the rest/system/upgrade answer: null when nothing newer is out, else
  // {latest, confirm}; a major version asks for confirmation first.
  function upgradeOffer(info) {
    if (!info || !(info.newer || info.majorNewer)) return null;
    return {latest: String(info.latest || ''), confirm: !!info.majorNewer};
  }

  async function restart(http) {
    const res = await TW.calls.settle(http.post('system/restart', undefined, LOCAL));
    return res.ok ? {ok: true} : {failed: res.text};
  }

  // Resolves {restarting: true} when the new version is installed and the daemon
  // restarts, {restarting: false} when nothing newer was found, or {failed: text}.
  async function upgrade(http) {
    const res = await TW.calls.settle(http.post('system/upgrade', undefined, LOCAL));
    if (!res.ok) return {failed: res.text};
    return {restarting: !!(res.data && res.data.ok === 'restarting')};
  }

  // The page address under the other scheme, same host, port, path and query.
  function switchedSchemeURL(href, useTLS) {
    const u = new URL(href);
    u.protocol = useTLS ? 'https:' : 'http:';
    return u.toString();
  }

  const api = {SCHEME_SWITCH_DELAY_MS, upgradeOffer, restart, upgrade, switchedSchemeURL};
  TW.systemActions = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(globalThis.TW = globalThis.TW || {});
