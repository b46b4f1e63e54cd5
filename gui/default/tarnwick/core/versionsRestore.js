// Restoring archived versions: the tree of files, filters, preset time ranges, the chosen
// version per file and the restore request. Version times are kept as the texts the
// server sent and posted back unchanged: a re-formatted time could lose its nanoseconds
// and name no archived version.
(function (TW) {
  'use strict';

  // The translation keys of the preset ranges.
  const MESSAGES = Object.freeze({
    allTime: 'All Time',
    today: 'Today',
    yesterday: 'Yesterday',
    last7Days: 'Last 7 Days',
    last30Days: 'Last 30 Days',
    thisMonth: 'This Month',
    lastMonth: 'Last Month',
  });

  const DAY_MS = 86400 * 1000;

  function timeMs(v) {
    return Date.parse(v.versionTime);
  }

  // Newest first by time; equal instants by text, so the choice is stable.
  function byNewest(a, b) {
    return timeMs(b) - timeMs(a) || (a.versionTime < b.versionTime ? 1 : -1);
  }

  // The versions left after the filters: name (a case-blind part of the path) and a range
  // of version times in ms, from inclusive, to exclusive. Files left without versions go.
  function filterVersions(versions, filter) {
    const name = String((filter && filter.name) || '').toLowerCase();
    const from = filter && filter.from !== undefined ? filter.from : -Infinity;
    const to = filter && filter.to !== undefined ? filter.to : Infinity;
    const out = {};
    for (const [path, list] of Object.entries(versions || {})) {
      if (name && !path.toLowerCase().includes(name)) continue;
      const kept = (list || []).filter((v) => timeMs(v) >= from && timeMs(v) < to);
      if (kept.length) out[path] = kept.slice().sort(byNewest);
    }
    return out;
  }

  // The tree of directories and files: {name, path, children} and {name, path, versions},
  // sorted by name.
  function versionTree(versions) {
    const root = {name: '', path: '', children: []};
    for (const path of Object.keys(versions).sort()) {
      const parts = path.split('/').filter(Boolean);
      let dir = root;
      parts.slice(0, -1).forEach((part) => {
        const p = dir.path ? dir.path + '/' + part : part;
        let next = dir.children.find((c) => c.children && c.name === part);
        if (!next) {
          next = {name: part, path: p, children: []};
          dir.children.push(next);
        }
        dir = next;
      });
      dir.children.push({name: parts[parts.length - 1] || path, path, versions: versions[path]});
    }
    const sort = (node) => {
      node.children.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
      node.children.forEach((c) => c.children && sort(c));
    };
    sort(root);
    return root;
  }

  function isBelow(path, dirPath) {
    return dirPath === '' || path.startsWith(dirPath + '/');
  }

  // One version per file, or none (versionTime null).
  function chooseFile(selection, path, versionTime) {
    const s = Object.assign({}, selection);
    if (versionTime === null || versionTime === undefined) {
      delete s[path];
    } else {
      s[path] = versionTime;
    }
    return s;
  }

  // The newest or oldest version of every file below a directory ('' is the root), or
  // none; versions: the shown (filtered) versions.
  function chooseDirectory(selection, versions, dirPath, mode) {
    let s = Object.assign({}, selection);
    for (const [path, list] of Object.entries(versions)) {
      if (!isBelow(path, dirPath)) continue;
      const sorted = list.slice().sort(byNewest);
      const pick = mode === 'newest' ? sorted[0] : mode === 'oldest' ? sorted[sorted.length - 1] :
        null;
      s = chooseFile(s, path, pick ? pick.versionTime : null);
    }
    return s;
  }

  // The preset ranges that overlap the versions' times, each {key, from, to} in ms (to
  // exclusive), computed in the browser's local time from now (a Date).
  function presetRanges(versions, now) {
    const times = [];
    for (const list of Object.values(versions || {})) {
      for (const v of list || []) times.push(timeMs(v));
    }
    if (!times.length) return [];
    const min = Math.min(...times);
    const max = Math.max(...times);
    const day = (offset) => new Date(now.getFullYear(), now.getMonth(), now.getDate() + offset)
      .getTime();
    const month = (offset) => new Date(now.getFullYear(), now.getMonth() + offset, 1).getTime();
    const ranges = [
      {key: 'allTime', from: -Infinity, to: Infinity},
      {key: 'today', from: day(0), to: day(1)},
      {key: 'yesterday', from: day(-1), to: day(0)},
      {key: 'last7Days', from: day(-6), to: day(1)},
      {key: 'last30Days', from: day(-29), to: day(1)},
      {key: 'thisMonth', from: month(0), to: month(1)},
      {key: 'lastMonth', from: month(-1), to: month(0)},
    ];
    return ranges.filter((r) => r.from <= max && r.to > min);
  }

  // The chosen versions still shown after the filters: a restore posts only what the
  // user sees chosen.
  function visibleSelection(selection, versions) {
    const out = {};
    for (const [path, time] of Object.entries(selection || {})) {
      if ((versions[path] || []).some((v) => v.versionTime === time)) out[path] = time;
    }
    return out;
  }

  // A range of whole local days from two "YYYY-MM-DD" texts (either may be empty) as
  // {from, to} in ms, the last day included.
  function dayRange(fromDay, toDay) {
    const day = (text, offset) => {
      const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text || ''));
      return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]) + offset).getTime() : null;
    };
    const from = day(fromDay, 0);
    const to = day(toDay, 1);
    return {from: from === null ? -Infinity : from, to: to === null ? Infinity : to};
  }

  // Resolves {versions: {path: [{versionTime, modTime, size}]}} or {failed: text}.
  async function loadVersions(http, folder) {
    const res = await TW.calls.settle(http.get('folder/versions', {folder}, {expected: true}));
    if (!res.ok) return {failed: res.text};
    return {versions: res.data && typeof res.data === 'object' ? res.data : {}};
  }

  // Posts the chosen versions. Resolves {closed: true} when every restore succeeded,
  // {errors: [{path, error}]} for the paths that failed, or {failed: text}.
  async function restore(http, folder, selection) {
    const opts = {params: {folder}, expected: true};
    const res = await TW.calls.settle(http.post('folder/versions', selection, opts));
    if (!res.ok) return {failed: res.text};
    const errors = Object.entries(res.data || {}).map(([path, error]) => ({path, error}));
    return errors.length ? {errors} : {closed: true};
  }

  const api = {
    MESSAGES,
    filterVersions,
    versionTree,
    chooseFile,
    chooseDirectory,
    presetRanges,
    visibleSelection,
    dayRange,
    loadVersions,
    restore,
  };
  TW.versionsRestore = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(globalThis.TW = globalThis.TW || {});
