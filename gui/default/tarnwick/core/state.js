// The state a folder shows and the page icon the overall state picks.
(function (TW) {
  'use strict';

  function neededItems(s) {
    let n = 0;
    for (const k of ['needFiles', 'needDirectories', 'needSymlinks', 'needDeletes']) {
      const v = Number(s[k]);
      if (Number.isFinite(v) && v > 0) n += v;
    }
    return n;
  }

  // folder: its configuration record; summary: the last "rest/db/status"
  // answer or "FolderSummary" data, or undefined.
  function folderState(folder, summary) {
    if (folder && folder.paused) return 'paused';
    if (!summary || !summary.state) return 'unknown';
    if (summary.state === 'error') return 'stopped';
    if (summary.state !== 'idle') return summary.state;
    if (neededItems(summary) > 0) return 'outofsync';
    if (!folder || !folder.devices || folder.devices.length <= 1) return 'unshared';
    return 'idle';
  }

  const kAttention = new Set(['stopped', 'unknown', 'outofsync']);
  const kSyncing = new Set(['syncing', 'sync-preparing']);

  // Whether the GUI address listens beyond this machine.
  function guiIsRemote(address) {
    const a = String(address || '');
    const host = a.startsWith('[') ? a.slice(1, a.indexOf(']')) : a.slice(0, a.lastIndexOf(':'));
    return !(host === 'localhost' || host === '::1' || /^127\./.test(host));
  }

  // s: {folderStates: [], devices: [{paused, known}] (other devices only),
  // configInSync, warnings, rejections, offline, gui: {address, user, password}}.
  function pageIcon(s) {
    const states = s.folderStates || [];
    if (states.some((x) => kSyncing.has(x))) return 'sync';
    const devices = s.devices || [];
    const gui = s.gui || {};
    if (states.some((x) => kAttention.has(x)) || devices.some((d) => !d.known) ||
        s.configInSync === false || s.warnings > 0 || s.rejections > 0 || s.offline ||
        (guiIsRemote(gui.address) && !(gui.user && gui.password))) {
      return 'notify';
    }
    if (devices.length > 0 && devices.every((d) => d.paused)) return 'pause';
    return 'default';
  }

  const api = {folderState, pageIcon, neededItems, guiIsRemote};
  TW.state = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(globalThis.TW = globalThis.TW || {});
