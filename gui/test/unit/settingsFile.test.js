const test = require('node:test');
const assert = require('node:assert/strict');
const LZString = require('lz-string');
const sf = require('../../default/tarnwick/core/settingsFile.js');
const {fakeServer} = require('./fakeServer.js');

const SECRET = 'A3' + 's'.repeat(60);
function config() {
  return {
    version: 28,
    folders: [{id: SECRET, label: 'Photos', path: '/p', devices: [{deviceID: 'D1'}]}],
    devices: [{deviceID: 'ME', name: 'box'}],
    gui: {address: '127.0.0.1:8886', user: 'u', password: '$2a$10$hash', apiKey: 'k3y', theme: 'default'},
    options: {listenAddresses: ['default']},
  };
}
const pack = (value) => sf.HEADER + LZString.compressToBase64(
  typeof value === 'string' ? value : JSON.stringify(value));

test('export blanks the GUI password and API key and round-trips the rest', () => {
  const cfg = config();
  const text = sf.exportText(cfg, LZString);
  assert.ok(text.startsWith('twei-0.1'));
  assert.ok(!text.includes('k3y'));
  const {doc} = sf.parseImport(text, LZString);
  const want = config();
  want.gui.password = '';
  want.gui.apiKey = '';
  assert.deepEqual(doc, want);
  assert.equal(cfg.gui.apiKey, 'k3y', 'the page copy is left alone');
});

test('the file name is settings-, the local time stamp and .twdat', () => {
  assert.equal(sf.exportFileName(new Date(2026, 11, 5, 7, 4, 9)), 'settings-20261205-070409.twdat');
});

const BAD_IMPORT_CASES = [
  // [name, file text, want error]
  ['wrong header', 'twei-0.2' + LZString.compressToBase64('{"folders":[]}'), 'importHeader'],
  ['header only cut short', 'twei-0.', 'importHeader'],
  ['empty file', '', 'importHeader'],
  ['bad Base64', 'twei-0.1@@@@', 'importDecompress'],
  ['empty payload', 'twei-0.1', 'importDecompress'],
  ['not JSON', pack('{"folders": ['), 'importJSON'],
  ['a list', pack([]), 'importShape'],
  ['null', pack('null'), 'importShape'],
  ['no folders', pack({devices: []}), 'importShape'],
  ['folders not a list', pack({folders: {a: 1}}), 'importShape'],
  ['a folder not an object', pack({folders: [{id: 'a'}, 'b']}), 'importShape'],
  ['a folder without ID', pack({folders: [{id: 'a'}, {label: 'b'}]}), 'importShape'],
  ['a folder with an empty ID', pack({folders: [{id: ''}]}), 'importShape'],
  ['a folder with a numeric ID', pack({folders: [{id: 7}]}), 'importShape'],
];
for (const [name, text, want] of BAD_IMPORT_CASES) {
  test('import refuses ' + name, async () => {
    assert.equal(sf.parseImport(text, LZString).error, want);
    // And nothing reaches the server.
    const server = fakeServer({'GET rest/system/config': () => ({body: config()})});
    const got = await sf.importFile({size: text.length, text: async () => text}, server.http, LZString);
    assert.equal(got.error, want);
    assert.deepEqual(server.calls, []);
  });
}

test('merging adds new folders without devices, skips existing ones, adds a duplicate once', () => {
  const doc = {folders: [
    {id: SECRET, label: 'Photos again', path: '/q', devices: [{deviceID: 'X'}]},
    {id: 'B3new', label: '', path: '/home/u/Music/', devices: [{deviceID: 'X'}], paused: true},
    {id: 'B3new', label: 'Twice', path: '/m2'},
  ]};
  const cfg = config();
  const got = sf.mergeFolders(cfg, doc);
  assert.deepEqual(got.added, ['Music']);
  assert.deepEqual(got.skipped, ['Photos again', 'Twice']);
  assert.deepEqual(got.config.folders, [
    config().folders[0],
    {id: 'B3new', label: '', path: '/home/u/Music/', devices: [], paused: true},
  ]);
  assert.equal(cfg.folders.length, 1, 'the page copy is left alone');
});

function importRoutes(saveStatus) {
  return fakeServer({
    'GET rest/system/config': () => {
      // The tracker added a device since the page read the configuration.
      const c = config();
      c.devices.push({deviceID: 'NEW', name: 'peer'});
      return {body: c};
    },
    'POST rest/system/config': () => saveStatus === 200 ? {body: ''} :
      {status: saveStatus, body: 'request body too large\n'},
  });
}

test('import reads the configuration afresh and posts it with the new folders', async () => {
  const text = pack({folders: [{id: 'B3new', label: 'Docs', path: '/d'}, config().folders[0]]});
  const server = importRoutes(200);
  const got = await sf.importFile({size: text.length, text: async () => text}, server.http, LZString);
  assert.deepEqual(got, {added: ['Docs'], skipped: ['Photos']});
  assert.deepEqual(server.calls.map((c) => c.method + ' ' + c.path),
    ['GET rest/system/config', 'POST rest/system/config']);
  const posted = server.calls[1].body;
  assert.deepEqual(posted.devices.map((d) => d.deviceID), ['ME', 'NEW']);
  assert.deepEqual(posted.folders.map((f) => f.label), ['Photos', 'Docs']);
  assert.deepEqual(posted.folders[1].devices, []);
  assert.equal(posted.gui.apiKey, 'k3y', 'the stored key is posted back, not the blanked one');
  assert.ok(!JSON.stringify(got).includes(SECRET), 'folders are reported by name only');
});

test('a merged configuration over the server body cap is an import failure', async () => {
  const text = pack({folders: [{id: 'B3new', label: 'Docs', path: '/d'}]});
  const got = await sf.importFile({size: text.length, text: async () => text}, importRoutes(413).http,
    LZString);
  assert.deepEqual(got, {error: 'importFailed', status: 413, text: 'request body too large'});
});

test('nothing new to import posts nothing', async () => {
  const text = pack({folders: [config().folders[0]]});
  const server = importRoutes(200);
  const got = await sf.importFile({size: text.length, text: async () => text}, server.http, LZString);
  assert.deepEqual(got, {added: [], skipped: ['Photos']});
  assert.deepEqual(server.calls.map((c) => c.method), ['GET']);
});

const SIZE_CASES = [
  [52428800, undefined],
  [52428801, 'importTooLarge'],
];
for (const [size, want] of SIZE_CASES) {
  test(`a file of ${size} bytes`, async () => {
    let read = false;
    const text = pack({folders: [config().folders[0]]});
    const file = {size, text: async () => { read = true; return text; }};
    const got = await sf.importFile(file, importRoutes(200).http, LZString);
    assert.equal(got.error, want);
    assert.equal(read, want === undefined, 'an oversized file is never read');
  });
}
