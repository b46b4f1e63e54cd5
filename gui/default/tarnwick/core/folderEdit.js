// The folder dialog's form and the folder record it posts to rest/config/folder.
(function (TW) {
  'use strict';

  // The translation keys of folderRecord's errors.
  const MESSAGES = Object.freeze({
    folderIdEmpty: 'The folder ID cannot be blank.',
    folderPathEmpty: 'The folder path cannot be blank.',
  });

  // Failures of these requests are the caller's to show, not the HTTP-error dialog's.
  const LOCAL = {expected: true};

  const DAY_S = 86400;
  const WATCH_DELAY_MIN_S = 3;
  const WATCH_DELAY_MAX_S = 10;
  // A rescan more often than once a minute is taken as once a minute; 0 means never.
  const RESCAN_MIN_S = 60;

  // Preset values of each versioning kind, shown before the user picks one.
  const VERSIONING_PRESETS = Object.freeze({
    trashcanCleanoutDays: 0,
    simpleKeep: 5,
    staggeredMaxAgeDays: 365,
    staggeredCleanIntervalS: 3600,
    staggeredVersionsPath: '',
    externalCommand: '',
  });
  const VERSIONING_TYPES = ['', 'trashcan', 'simple', 'staggered', 'external'];

  function clone(v) {
    return v === undefined ? undefined : JSON.parse(JSON.stringify(v));
  }

  function toInt(v, fallback) {
    const n = typeof v === 'number' ? v : Number(String(v).trim());
    return Number.isFinite(n) && String(v).trim() !== '' ? Math.round(n) : fallback;
  }

  // The form of a new folder. options: the configuration's options section.
  function newFolderForm(options) {
    return {
      id: '',
      label: '',
      path: (options && options.defaultFolderPath) || '',
      readWriteSecret: '',
      readOnlySecret: '',
      sendOnly: false,
      type: 'sendreceive',
      rescanIntervalS: 0,
      fsWatcherEnabled: true,
      fsWatcherDelayS: 10,
      minDiskFree: {value: 0, unit: '%'},
      maxConflicts: 10,
      order: 'random',
      ignorePerms: false,
      ignoreDelete: false,
      autoNormalize: true,
      useLargeBlocks: true,
      copiers: 0,
      paused: false,
      versioning: Object.assign({type: ''}, VERSIONING_PRESETS),
    };
  }

  // The versioning part of the form from a stored {"type", "params"} record.
  function versioningForm(v) {
    const form = Object.assign({type: ''}, VERSIONING_PRESETS);
    const type = v && VERSIONING_TYPES.includes(v.type) ? v.type : '';
    const p = (v && v.params) || {};
    form.type = type;
    if (type === 'trashcan') {
      form.trashcanCleanoutDays = toInt(p.cleanoutDays, form.trashcanCleanoutDays);
    } else if (type === 'simple') {
      form.simpleKeep = toInt(p.keep, form.simpleKeep);
    } else if (type === 'staggered') {
      const maxAge = toInt(p.maxAge, form.staggeredMaxAgeDays * DAY_S);
      form.staggeredMaxAgeDays = Math.round(maxAge / DAY_S);
      form.staggeredCleanIntervalS = toInt(p.cleanInterval, form.staggeredCleanIntervalS);
      form.staggeredVersionsPath = p.versionsPath || '';
    } else if (type === 'external') {
      form.externalCommand = p.command || '';
    }
    return form;
  }

  // The form for editing a stored folder record.
  function folderForm(folder) {
    const form = newFolderForm(null);
    for (const key of Object.keys(form)) {
      if (key !== 'versioning' && key !== 'sendOnly' && folder[key] !== undefined) {
        form[key] = clone(folder[key]);
      }
    }
    form.sendOnly = folder.type === 'sendonly';
    form.versioning = versioningForm(folder.versioning);
    return form;
  }

  // Versioning params are texts; staggered keeps its maximum age in seconds.
  function versioningRecord(v) {
    const text = (n) => String(toInt(n, 0));
    switch (v && v.type) {
      case 'trashcan':
        return {type: 'trashcan', params: {cleanoutDays: text(v.trashcanCleanoutDays)}};
      case 'simple':
        return {type: 'simple', params: {keep: text(v.simpleKeep)}};
      case 'staggered':
        return {
          type: 'staggered',
          params: {
            maxAge: String(toInt(v.staggeredMaxAgeDays, 0) * DAY_S),
            cleanInterval: text(v.staggeredCleanIntervalS),
            versionsPath: v.staggeredVersionsPath || '',
          },
        };
      case 'external':
        return {type: 'external', params: {command: v.externalCommand || ''}};
      default:
        return {type: '', params: {}};
    }
  }

  // The form's field holds what was typed; the record wants a number.
  function diskFree(v) {
    const value = Number(v && String(v.value).trim());
    return {value: Number.isFinite(value) && value > 0 ? value : 0, unit: (v && v.unit) || '%'};
  }

  // A read-write secret may send only; a folder joined with the read-only key only receives.
  function folderType(form) {
    if (form.readWriteSecret) return form.sendOnly ? 'sendonly' : 'sendreceive';
    if (form.readOnlySecret) return 'receiveonly';
    if (form.sendOnly) return 'sendonly';
    return form.type && form.type !== 'sendonly' ? form.type : 'sendreceive';
  }

  // The record to post, or {error} with a message key. base: the stored record when
  // editing (its other keys are kept: the server decodes into an all-zero record).
  function folderRecord(form, base) {
    if (!form.id) return {error: 'folderIdEmpty'};
    if (!form.path || !String(form.path).trim()) return {error: 'folderPathEmpty'};

    let rescan = Math.max(0, toInt(form.rescanIntervalS, 0));
    if (rescan > 0 && rescan < RESCAN_MIN_S) rescan = RESCAN_MIN_S;
    const delay = Math.min(
      WATCH_DELAY_MAX_S,
      Math.max(WATCH_DELAY_MIN_S, toInt(form.fsWatcherDelayS, WATCH_DELAY_MAX_S)));

    const record = Object.assign({filesystemType: 'basic'}, clone(base) || {}, {
      id: form.id,
      label: form.label || '',
      path: form.path,
      type: folderType(form),
      devices: base ? clone(base.devices) || [] : [],
      rescanIntervalS: rescan,
      fsWatcherEnabled: !!form.fsWatcherEnabled,
      fsWatcherDelayS: delay,
      ignorePerms: !!form.ignorePerms,
      autoNormalize: !!form.autoNormalize,
      minDiskFree: diskFree(form.minDiskFree),
      versioning: versioningRecord(form.versioning),
      copiers: Math.max(0, toInt(form.copiers, 0)),
      order: form.order || 'random',
      ignoreDelete: !!form.ignoreDelete,
      maxConflicts: toInt(form.maxConflicts, 10),
      paused: !!form.paused,
      useLargeBlocks: !!form.useLargeBlocks,
      readOnlySecret: form.readOnlySecret || '',
      readWriteSecret: form.readWriteSecret || '',
    });
    return {record};
  }

  // The stored record with the paused flag set, for pause and resume.
  function pausedRecord(folder, paused) {
    return Object.assign(clone(folder), {paused: !!paused});
  }

  // A standard folder: a new secret from the server, its read-write text as the ID.
  // Resolves the form, or {failed: text}.
  async function standardFolderForm(http, options) {
    const res = await TW.calls.settle(http.get('svc/folder/secret', undefined, LOCAL));
    const s = res.data || {};
    if (!res.ok || !s.readWriteSecret || !s.readOnlySecret) {
      return {failed: res.text || 'no secret'};
    }
    return Object.assign(newFolderForm(options), {
      id: s.readWriteSecret,
      readWriteSecret: s.readWriteSecret,
      readOnlySecret: s.readOnlySecret,
    });
  }

  // A folder joined with a key the join check found valid (see inputChecks).
  function joinedFolderForm(options, verdict) {
    return Object.assign(newFolderForm(options), {
      id: verdict.text,
      readWriteSecret: verdict.readWriteSecret,
      readOnlySecret: verdict.readOnlySecret,
      type: verdict.perm === 'rw' ? 'sendreceive' : 'receiveonly',
    });
  }

  // Resolves {ok} or {failed: the server's text}.
  async function saveFolder(http, record) {
    const res = await TW.calls.settle(http.post('config/folder', record, LOCAL));
    return res.ok ? {ok: true} : {failed: res.text};
  }

  async function removeFolder(http, id) {
    const res = await TW.calls.settle(http.post('config/folder/delete', {folder: id}, LOCAL));
    return res.ok ? {ok: true} : {failed: res.text};
  }

  // Scans one folder now.
  async function rescanFolder(http, id) {
    const res = await TW.calls.settle(http.post('db/scan', undefined, {params: {folder: id},
      expected: true}));
    return res.ok ? {ok: true} : {failed: res.text};
  }

  // Opening a folder or its trash starts the file manager on the daemon's machine: offered
  // only when the page itself was loaded from 127.0.0.1.
  function canOpenFolders(hostname) {
    return hostname === '127.0.0.1';
  }

  async function openFolder(http, id, trash) {
    const params = {folder: id, category: trash ? 'trash' : 'normal'};
    const res = await TW.calls.settle(http.get('svc/folder/openFolder', params, LOCAL));
    return res.ok ? {ok: true} : {failed: res.text};
  }

  // The ignore patterns as the text of the settings tab: one line each.
  async function ignoresText(http, id) {
    const res = await TW.calls.settle(http.get('db/ignores', {folder: id}, LOCAL));
    if (!res.ok) return {failed: res.text};
    return {text: ((res.data && res.data.ignore) || []).join('\n')};
  }

  // Saves the text's lines; resolves the file as stored, as text.
  async function saveIgnores(http, id, text) {
    const ignore = String(text || '').split('\n').map((l) => l.replace(/\r$/, ''));
    while (ignore.length && ignore[ignore.length - 1] === '') ignore.pop();
    const res = await TW.calls.settle(http.post('db/ignores', {ignore},
      {params: {folder: id}, expected: true}));
    if (!res.ok) return {failed: res.text};
    return {text: ((res.data && res.data.ignore) || []).join('\n')};
  }

  const api = {
    MESSAGES,
    rescanFolder,
    canOpenFolders,
    openFolder,
    ignoresText,
    saveIgnores,
    VERSIONING_PRESETS,
    newFolderForm,
    standardFolderForm,
    joinedFolderForm,
    saveFolder,
    removeFolder,
    folderForm,
    folderRecord,
    versioningRecord,
    pausedRecord,
  };
  TW.folderEdit = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(globalThis.TW = globalThis.TW || {});
