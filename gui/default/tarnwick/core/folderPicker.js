// The folder picker's tree, new directories, "~" and the check that a folder path lies
// inside, or contains, another folder's path.
(function (TW) {
  'use strict';

  // The translation keys of the new directory's errors.
  const MESSAGES = Object.freeze({
    dirNameEmpty: 'The directory name cannot be blank.',
    dirNameDots: 'The directory name cannot be "." or "..".',
    dirNameChars: 'The directory name cannot hold \\ / : * ? " < > |.',
    dirCreate: 'Creating the directory failed.',
  });

  // Failures of these requests are the caller's to show, not the HTTP-error dialog's.
  const LOCAL = {expected: true};

  const FORBIDDEN_NAME_CHARS = /[\\/:*?"<>|]/;

  // null for a usable new directory name, else a message key. "", "." and ".." would
  // post the parent's own path and report success.
  function newDirNameError(name) {
    const n = String(name === undefined || name === null ? '' : name);
    if (n.trim() === '') return 'dirNameEmpty';
    if (n === '.' || n === '..') return 'dirNameDots';
    if (FORBIDDEN_NAME_CHARS.test(n)) return 'dirNameChars';
    return null;
  }

  // "~" alone or before "/" is the home directory known to the page.
  function expandTilde(path, home) {
    const p = String(path || '');
    if (!home || !(p === '~' || p.startsWith('~/'))) return p;
    return home.replace(/\/+$/, '') + p.slice(1);
  }

  function joinPath(parent, name) {
    return parent.endsWith('/') ? parent + name : parent + '/' + name;
  }

  // Repeated slashes folded, no trailing slash but on the root.
  function cleanPath(path) {
    const p = String(path || '').replace(/\/+/g, '/');
    return p.length > 1 ? p.replace(/\/$/, '') : p;
  }

  // True when child lies strictly below parent: "a/b" is not inside "a/bc".
  function isInside(child, parent) {
    const c = cleanPath(child);
    const p = cleanPath(parent);
    if (c === p || p === '') return false;
    return c.startsWith(p === '/' ? '/' : p + '/');
  }

  // The first other folder the path lies inside of, contains or equals, as
  // {relation: 'inside'|'contains'|'same', folder}; null when there is none.
  // ownId: the edited folder's ID, which is not compared with itself.
  function pathConflict(path, folders, ownId, home) {
    const mine = cleanPath(expandTilde(path, home));
    if (!mine) return null;
    for (const f of folders || []) {
      if (f.id === ownId || !f.path) continue;
      const other = cleanPath(expandTilde(f.path, home));
      if (mine === other) return {relation: 'same', folder: f};
      if (isInside(mine, other)) return {relation: 'inside', folder: f};
      if (isInside(other, mine)) return {relation: 'contains', folder: f};
    }
    return null;
  }

  function dirNode(title, path) {
    return {title, path, folder: true, lazy: true};
  }

  // The root level: the storage places.
  function rootNodes(storeages) {
    return (storeages || []).map((s) => dirNode(s.title || s.path, s.path));
  }

  // The children of an opened directory from the getdir answer, or one error node with
  // the server's details.
  function childNodes(parentPath, answer) {
    if (!answer || answer.status !== 'ok') {
      const a = answer || {};
      const text = [a.faultMsg, a.faultDetails].filter(Boolean).join(': ') || 'error';
      return [{title: text, error: true, folder: false, lazy: false}];
    }
    return (answer.data || []).map((e) => dirNode(e.name, joinPath(parentPath, e.name)));
  }

  async function openDirectory(http, path) {
    const query = {filter: 'd', current: path};
    const res = await TW.calls.settle(http.get('system/getdir', query, LOCAL));
    if (!res.ok) return childNodes(path, {status: 'error', faultDetails: res.text || 'error'});
    return childNodes(path, res.data);
  }

  // Creates name below parentPath. Resolves {path} or {error} (a message key, or the
  // server's "error" text with error set to 'dirCreate').
  async function createDirectory(http, parentPath, name, home) {
    const bad = newDirNameError(name);
    if (bad) return {error: bad};
    const path = joinPath(expandTilde(parentPath, home), name);
    const res = await TW.calls.settle(http.post('system/adddir', {path}, LOCAL));
    if (!res.ok) return {error: 'dirCreate', text: res.text};
    const answer = res.data || {};
    if (answer.error) return {error: 'dirCreate', text: answer.error};
    return {path};
  }

  // Directory suggestions while a path is typed; an answer to an older text resolves null.
  function suggester(http) {
    const seq = TW.calls.sequence();
    return async function suggest(text) {
      const ticket = seq.next();
      const res = await TW.calls.settle(http.get('system/browse', {current: text}, LOCAL));
      if (!seq.isNewest(ticket)) return null;
      return res.ok && Array.isArray(res.data) ? res.data : [];
    };
  }

  const api = {
    MESSAGES,
    newDirNameError,
    expandTilde,
    joinPath,
    cleanPath,
    isInside,
    pathConflict,
    rootNodes,
    childNodes,
    openDirectory,
    createDirectory,
    suggester,
  };
  TW.folderPicker = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(globalThis.TW = globalThis.TW || {});
