// Checks of typed texts that ask the server: a key to join a folder with, and the device
// IDs of the custom discovery text. Answers may come back out of order; an answer to an
// earlier text never decides about a later one.
(function (TW) {
  'use strict';

  // The translation keys of the checks' verdicts that are shown.
  const MESSAGES = Object.freeze({
    exists: 'The folder ID already exists.',
    sameFolder: 'This folder is already configured.',
    invalid: 'The key is not valid.',
    failed: 'The key could not be checked.',
    malformed: 'A line needs a device ID and an address.',
    badId: 'The device ID is not valid.',
  });

  // Failures of these requests are the caller's to show, not the HTTP-error dialog's.
  const LOCAL = {expected: true};

  // Shorter keys are not sent for checking: no secret is that short.
  const JOIN_MIN_LENGTH = 50;

  function isUniqueFolderId(id, folders) {
    return !(folders || []).some((f) => f.id === id);
  }

  // One folder, one secret: a key whose read-only form belongs to a configured folder is
  // that folder (in its read-write or read-only form).
  function sameFolderAs(readOnlySecret, folders) {
    return (folders || []).find((f) =>
      readOnlySecret && (f.id === readOnlySecret || f.readOnlySecret === readOnlySecret));
  }

  // The check of a key typed to join a folder. getFolders() gives the configured folders.
  // check(text) resolves the verdict {text, status, ...}: 'short', 'exists', 'checking'
  // (never resolved; only as state), 'invalid' (error: the server's text), 'sameFolder',
  // 'failed' (text) or 'valid' (readWriteSecret, readOnlySecret, perm); or null when a
  // later text was typed meanwhile. isValid(text) holds only for the newest text.
  function joinChecker(http, getFolders) {
    const seq = TW.calls.sequence();
    let state = {text: '', status: 'short'};

    async function check(typed) {
      const ticket = seq.next();
      const text = String(typed || '').trim();
      if (text.length < JOIN_MIN_LENGTH) return (state = {text, status: 'short'});
      if (!isUniqueFolderId(text, getFolders())) return (state = {text, status: 'exists'});
      state = {text, status: 'checking'};
      const res = await TW.calls.settle(http.get('svc/folder/secret_validate', {key: text}, LOCAL));
      if (!seq.isNewest(ticket)) return null;
      const a = res.data || {};
      if (!res.ok) return (state = {text, status: 'failed', error: res.text});
      if (a.validate !== true) return (state = {text, status: 'invalid', error: String(a.error || '')});
      // The configuration may have changed while the server answered.
      if (!isUniqueFolderId(text, getFolders())) return (state = {text, status: 'exists'});
      if (sameFolderAs(a.readOnlySecret, getFolders())) {
        return (state = {text, status: 'sameFolder'});
      }
      const rw = a.perm === 'rw';
      return (state = {
        text,
        status: 'valid',
        perm: rw ? 'rw' : 'ro',
        readWriteSecret: rw ? String(a.readWriteSecret || '') : '',
        readOnlySecret: String(a.readOnlySecret || ''),
      });
    }

    return {
      check,
      get state() {
        return state;
      },
      isValid(text) {
        return state.status === 'valid' && state.text === String(text || '').trim();
      },
    };
  }

  // The lines of the custom discovery text that define a device: "ID address[,address]".
  // Blank lines and "#" comments define nothing.
  function discoveryLines(text) {
    const out = [];
    String(text || '').split('\n').forEach((raw, index) => {
      const line = raw.replace(/\r$/, '');
      if (line.trim() === '' || line.startsWith('#')) return;
      const fields = line.trim().split(/\s+/);
      out.push({line: index, id: fields[0], fields: fields.length});
    });
    return out;
  }

  // Marks the defining lines of a custom discovery text: check(text) resolves a list of
  // {line (0-based), status: 'ok'|'malformed'|'badId'|'unchecked' (no answer), error}, or
  // null when a later text was given meanwhile. Each distinct ID is asked once; callers
  // debounce typing.
  function discoveryChecker(http) {
    const seq = TW.calls.sequence();
    const answers = new Map();

    function ask(id) {
      if (!answers.has(id)) {
        const p = TW.calls.settle(http.get('svc/deviceid', {id}, LOCAL)).then((res) => {
          // A failed request decides nothing and is asked again next time.
          if (!res.ok) answers.delete(id);
          return res;
        });
        answers.set(id, p);
      }
      return answers.get(id);
    }

    return async function check(text) {
      const ticket = seq.next();
      const lines = discoveryLines(text);
      const results = await Promise.all(lines.map((l) => (l.fields < 2 ? null : ask(l.id))));
      if (!seq.isNewest(ticket)) return null;
      return lines.map((l, i) => {
        if (l.fields < 2) return {line: l.line, status: 'malformed'};
        const res = results[i];
        if (!res.ok) return {line: l.line, status: 'unchecked'};
        const a = res.data || {};
        if (a.id && !a.error) return {line: l.line, status: 'ok'};
        return {line: l.line, status: 'badId', error: String(a.error || '')};
      });
    };
  }

  // Saves the custom discovery text exactly as typed, marks or not.
  async function saveCustomDiscovery(http, text) {
    const body = new URLSearchParams({custom: String(text)});
    const res = await TW.calls.settle(http.post('discovery/custom', body, LOCAL));
    return res.ok ? {ok: true} : {failed: res.text};
  }

  const api = {
    MESSAGES,
    JOIN_MIN_LENGTH,
    saveCustomDiscovery,
    isUniqueFolderId,
    sameFolderAs,
    joinChecker,
    discoveryLines,
    discoveryChecker,
  };
  TW.inputChecks = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(globalThis.TW = globalThis.TW || {});
