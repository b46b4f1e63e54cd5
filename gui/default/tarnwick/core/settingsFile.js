// The settings file: export of the configuration and import of its folders.
// Export blanks the GUI password and API key: the file carries folders, not the key
// that controls the daemon. Import is bounded and all or nothing.
(function (TW) {
  'use strict';

  // The translation keys of the import's errors.
  const MESSAGES = Object.freeze({
    importTooLarge: 'The file is larger than 51,200 KiB.',
    importRead: 'The file could not be read.',
    importHeader: 'The file is not a tarnwick settings file.',
    importDecompress: 'The settings file is damaged.',
    importJSON: 'The settings file does not hold valid JSON.',
    importShape: 'The settings file holds no list of folders.',
    importFailed: 'Importing the folders failed.',
  });

  // Failures of these requests are the caller's to show, not the HTTP-error dialog's.
  const LOCAL = {expected: true};

  const HEADER = 'twei-0.1';
  // 51,200 KiB; a larger file is refused before it is read.
  const MAX_IMPORT_BYTES = 52428800;

  function lzString(lz) {
    return lz || globalThis.LZString;
  }

  function blankedConfig(config) {
    const c = JSON.parse(JSON.stringify(config));
    if (c.gui && typeof c.gui === 'object') {
      c.gui.password = '';
      c.gui.apiKey = '';
    }
    return c;
  }

  function exportText(config, lz) {
    return HEADER + lzString(lz).compressToBase64(JSON.stringify(blankedConfig(config)));
  }

  // "settings-" plus the local time as YYYYMMDD-hhmmss, then ".twdat".
  function exportFileName(date) {
    const p = (n) => String(n).padStart(2, '0');
    const stamp = `${date.getFullYear()}${p(date.getMonth() + 1)}${p(date.getDate())}-` +
        `${p(date.getHours())}${p(date.getMinutes())}${p(date.getSeconds())}`;
    return `settings-${stamp}.twdat`;
  }

  function isFolderList(folders) {
    return Array.isArray(folders) && folders.every((f) =>
      f !== null && typeof f === 'object' && !Array.isArray(f) &&
      typeof f.id === 'string' && f.id !== '');
  }

  // {doc} or {error}: a wrong header, a decompression failure (LZ-String answers null or
  // "" for bad input), bad JSON, or a document without a list of folders with IDs.
  function parseImport(text, lz) {
    if (typeof text !== 'string' || text.slice(0, HEADER.length) !== HEADER) {
      return {error: 'importHeader'};
    }
    let json;
    try {
      json = lzString(lz).decompressFromBase64(text.slice(HEADER.length));
    } catch (e) {
      json = null;
    }
    if (typeof json !== 'string' || json === '') return {error: 'importDecompress'};
    let doc;
    try {
      doc = JSON.parse(json);
    } catch (e) {
      return {error: 'importJSON'};
    }
    if (doc === null || typeof doc !== 'object' || Array.isArray(doc) || !isFolderList(doc.folders)) {
      return {error: 'importShape'};
    }
    return {doc};
  }

  // A folder as the user knows it: its label, else its path's base name; never its ID,
  // which is the folder's secret.
  function folderName(folder) {
    if (folder.label) return folder.label;
    const path = String(folder.path || '').replace(/\/+$/, '');
    return path.slice(path.lastIndexOf('/') + 1) || String(folder.path || '');
  }

  // The configuration with every imported folder that is not configured yet, each with
  // no devices. added and skipped name folders by folderName.
  function mergeFolders(config, doc) {
    const merged = JSON.parse(JSON.stringify(config));
    merged.folders = Array.isArray(merged.folders) ? merged.folders : [];
    const known = new Set(merged.folders.map((f) => f.id));
    const added = [];
    const skipped = [];
    for (const folder of doc.folders) {
      if (known.has(folder.id)) {
        skipped.push(folderName(folder));
        continue;
      }
      known.add(folder.id);
      merged.folders.push(Object.assign(JSON.parse(JSON.stringify(folder)), {devices: []}));
      added.push(folderName(folder));
    }
    return {config: merged, added, skipped};
  }

  // Imports a dropped file ({size, text()}). Resolves {added, skipped} or {error, text}.
  // The configuration is read afresh just before merging, so devices the tracker added
  // meanwhile are kept.
  async function importFile(file, http, lz) {
    if (!(file.size <= MAX_IMPORT_BYTES)) return {error: 'importTooLarge'};
    let text;
    try {
      text = await file.text();
    } catch (e) {
      return {error: 'importRead', text: String((e && e.message) || e)};
    }
    const parsed = parseImport(text, lz);
    if (parsed.error) return parsed;
    const current = await TW.calls.settle(http.get('system/config', undefined, LOCAL));
    if (!current.ok || !current.data) return {error: 'importFailed', text: current.text};
    const {config, added, skipped} = mergeFolders(current.data, parsed.doc);
    if (added.length === 0) return {added, skipped};
    const saved = await TW.calls.settle(http.post('system/config', config, LOCAL));
    if (!saved.ok) return {error: 'importFailed', status: saved.status, text: saved.text};
    return {added, skipped};
  }

  const api = {
    MESSAGES,
    HEADER,
    MAX_IMPORT_BYTES,
    blankedConfig,
    exportText,
    exportFileName,
    parseImport,
    folderName,
    mergeFolders,
    importFile,
  };
  TW.settingsFile = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(globalThis.TW = globalThis.TW || {});
