// The needed-files and failed-files dialogs: pages, what happens to each needed entry,
// and the short form of a pull error.
(function (TW) {
  'use strict';

  // The translation keys of what happens to a needed entry.
  const MESSAGES = Object.freeze({
    deleteDirectory: 'Delete Directory',
    delete: 'Delete',
    update: 'Update',
    download: 'Download',
  });

  // Failures of these requests are the caller's to show, not the HTTP-error dialog's.
  const LOCAL = {expected: true};

  const PAGE_SIZES = [10, 25, 50];

  // What pulling will do to a needed entry (a need list entry of rest/db/need).
  function neededAction(entry) {
    const dir = entry.type === 'DIRECTORY';
    if (entry.deleted) return dir ? 'deleteDirectory' : 'delete';
    return dir ? 'update' : 'download';
  }

  // The rows of a need answer in pulling order: being pulled, queued, the rest.
  function neededRows(answer) {
    const a = answer || {};
    const rows = [];
    for (const [list, state] of [[a.progress, 'progress'], [a.queued, 'queued'], [a.rest, 'rest']]) {
      for (const e of list || []) rows.push(Object.assign({}, e, {state, action: neededAction(e)}));
    }
    return rows;
  }

  // A failed entry: the error after its last colon, the whole text for hovering.
  function failedEntry(e) {
    const error = String(e.error || '');
    const short = error.slice(error.lastIndexOf(':') + 1).trim();
    return {path: e.path, short: short || error, title: error};
  }

  // The number of pages for `total` items (a summary's count, which may lag behind the
  // list): at least 1, and never fewer than the page shown.
  function pageCount(total, perpage, page) {
    const t = Number(total);
    const n = Number.isFinite(t) && t > 0 && perpage > 0 ? Math.ceil(t / perpage) : 1;
    return Math.max(1, n, Number(page) || 1);
  }

  // The page numbers to link: at most `width` around the shown page.
  function pageWindow(page, pages, width = 7) {
    const from = Math.max(1, Math.min(page - Math.floor(width / 2), pages - width + 1));
    const to = Math.min(pages, from + width - 1);
    const out = [];
    for (let i = from; i <= to; i++) out.push(i);
    return out;
  }

  function pageQuery(folder, page, perpage) {
    return {folder, page: page || 1, perpage: PAGE_SIZES.includes(perpage) ? perpage : PAGE_SIZES[0]};
  }

  // Resolves {rows, page, perpage} or {failed: text}.
  async function neededPage(http, folder, page, perpage) {
    const res = await TW.calls.settle(http.get('db/need', pageQuery(folder, page, perpage), LOCAL));
    if (!res.ok) return {failed: res.text};
    return {rows: neededRows(res.data), page: res.data.page, perpage: res.data.perpage};
  }

  // Moves a file to the front of the queue; the answer replaces the shown page.
  async function bringToFront(http, folder, file, page, perpage) {
    const query = Object.assign(pageQuery(folder, page, perpage), {file});
    const res = await TW.calls.settle(http.post('db/prio', undefined, {params: query, expected: true}));
    if (!res.ok) return {failed: res.text};
    return {rows: neededRows(res.data), page: res.data.page, perpage: res.data.perpage};
  }

  // Resolves {rows, page, perpage} or {failed: text}.
  async function failedPage(http, folder, page, perpage) {
    const query = pageQuery(folder, page, perpage);
    const res = await TW.calls.settle(http.get('folder/pullerrors', query, LOCAL));
    if (!res.ok) return {failed: res.text};
    return {rows: (res.data.errors || []).map(failedEntry), page: res.data.page,
      perpage: res.data.perpage};
  }

  // The connected devices, other than this one, that share the folder.
  function folderPeers(folder, connections, myID) {
    const conns = connections || {};
    return ((folder && folder.devices) || [])
      .map((d) => d.deviceID)
      .filter((id) => id !== myID && conns[id] && conns[id].connected);
  }

  // {deviceID: completion answer} for the folder's connected peers; a device whose
  // completion could not be read is left out.
  async function peerCompletions(http, folder, connections, myID) {
    const peers = folderPeers(folder, connections, myID);
    const answers = await Promise.all(peers.map((device) => TW.calls.settle(
      http.get('db/completion', {folder: folder.id, device}, LOCAL))));
    const out = {};
    peers.forEach((id, i) => {
      if (answers[i].ok && answers[i].data) out[id] = answers[i].data;
    });
    return out;
  }

  const api = {
    MESSAGES,
    folderPeers,
    peerCompletions,
    PAGE_SIZES,
    pageCount,
    pageWindow,
    neededAction,
    neededRows,
    failedEntry,
    neededPage,
    bringToFront,
    failedPage,
  };
  TW.folderLists = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(globalThis.TW = globalThis.TW || {});
