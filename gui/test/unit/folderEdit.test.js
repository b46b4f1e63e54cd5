const test = require('node:test');
const assert = require('node:assert/strict');
const fe = require('../../default/tarnwick/core/folderEdit.js');
const {fakeServer} = require('./fakeServer.js');

const RW = 'A3' + 'x'.repeat(60);
const RO = 'B3' + 'y'.repeat(60);

function form(changes) {
  return Object.assign(fe.newFolderForm({defaultFolderPath: '/data'}), {id: RW}, changes);
}

test('a new folder gets the defaults, an empty device list and both secrets', () => {
  const {record, error} = fe.folderRecord(form({readWriteSecret: RW, readOnlySecret: RO}));
  assert.equal(error, undefined);
  assert.deepEqual(record, {
    id: RW,
    label: '',
    filesystemType: 'basic',
    path: '/data',
    type: 'sendreceive',
    devices: [],
    rescanIntervalS: 0,
    fsWatcherEnabled: true,
    fsWatcherDelayS: 10,
    ignorePerms: false,
    autoNormalize: true,
    minDiskFree: {value: 0, unit: '%'},
    versioning: {type: '', params: {}},
    copiers: 0,
    order: 'random',
    ignoreDelete: false,
    maxConflicts: 10,
    paused: false,
    useLargeBlocks: true,
    readOnlySecret: RO,
    readWriteSecret: RW,
  });
});

const NUMBER_CASES = [
  // [name, form changes, key, want]
  ['watch delay 1 becomes 3', {fsWatcherDelayS: 1}, 'fsWatcherDelayS', 3],
  ['watch delay 30 becomes 10', {fsWatcherDelayS: 30}, 'fsWatcherDelayS', 10],
  ['watch delay 5 stays', {fsWatcherDelayS: '5'}, 'fsWatcherDelayS', 5],
  ['watch delay not a number becomes 10', {fsWatcherDelayS: 'x'}, 'fsWatcherDelayS', 10],
  ['rescan 1 becomes 60', {rescanIntervalS: 1}, 'rescanIntervalS', 60],
  ['rescan 59 becomes 60', {rescanIntervalS: '59'}, 'rescanIntervalS', 60],
  ['rescan 0 stays', {rescanIntervalS: 0}, 'rescanIntervalS', 0],
  ['rescan 3600 stays', {rescanIntervalS: 3600}, 'rescanIntervalS', 3600],
  ['rescan below 0 becomes 0', {rescanIntervalS: -5}, 'rescanIntervalS', 0],
  ['free disk as typed', {minDiskFree: {value: ' 2.5', unit: 'GB'}}, 'minDiskFree',
    {value: 2.5, unit: 'GB'}],
  ['free disk not a number', {minDiskFree: {value: 'x', unit: '%'}}, 'minDiskFree',
    {value: 0, unit: '%'}],
];
for (const [name, changes, key, want] of NUMBER_CASES) {
  test(name, () => assert.deepEqual(fe.folderRecord(form(changes)).record[key], want));
}

const TYPE_CASES = [
  // [name, form changes, want]
  ['read-write secret, send-only off', {readWriteSecret: RW, readOnlySecret: RO}, 'sendreceive'],
  ['read-write secret, send-only on', {readWriteSecret: RW, readOnlySecret: RO, sendOnly: true},
    'sendonly'],
  ['read-only key, even with send-only on', {id: RO, readOnlySecret: RO, sendOnly: true},
    'receiveonly'],
  ['no secret keeps its type', {type: 'receiveonly'}, 'receiveonly'],
  ['no secret, send-only switched off', {type: 'sendonly', sendOnly: false}, 'sendreceive'],
];
for (const [name, changes, want] of TYPE_CASES) {
  test('type: ' + name, () => assert.equal(fe.folderRecord(form(changes)).record.type, want));
}

const VERSIONING_CASES = [
  // [kind, form versioning changes, want]
  ['', {}, {type: '', params: {}}],
  ['trashcan', {}, {type: 'trashcan', params: {cleanoutDays: '0'}}],
  ['trashcan', {trashcanCleanoutDays: '14'}, {type: 'trashcan', params: {cleanoutDays: '14'}}],
  ['simple', {}, {type: 'simple', params: {keep: '5'}}],
  ['staggered', {}, {
    type: 'staggered',
    params: {maxAge: '31536000', cleanInterval: '3600', versionsPath: ''},
  }],
  ['staggered', {staggeredMaxAgeDays: 2, staggeredVersionsPath: '/v'}, {
    type: 'staggered',
    params: {maxAge: '172800', cleanInterval: '3600', versionsPath: '/v'},
  }],
  ['external', {externalCommand: 'archive %FILE_PATH%'},
    {type: 'external', params: {command: 'archive %FILE_PATH%'}}],
];
for (const [type, changes, want] of VERSIONING_CASES) {
  test(`versioning "${type}" ${JSON.stringify(changes)}`, () => {
    const f = form({});
    Object.assign(f.versioning, changes, {type});
    const got = fe.folderRecord(f).record.versioning;
    assert.deepEqual(got, want);
    // The edit form reads back what was stored.
    if (type) assert.deepEqual(fe.folderRecord(fe.folderForm({...f, versioning: got})).record
      .versioning, want);
  });
}

const REFUSED_CASES = [
  ['empty path', {path: ''}, 'folderPathEmpty'],
  ['blank path', {path: '   '}, 'folderPathEmpty'],
  ['empty ID', {id: ''}, 'folderIdEmpty'],
];
for (const [name, changes, want] of REFUSED_CASES) {
  test('refused: ' + name, () => {
    const got = fe.folderRecord(form(changes));
    assert.equal(got.error, want);
    assert.equal(got.record, undefined);
  });
}

test('editing keeps the keys the form does not show and the device list', () => {
  const stored = {
    id: RW, label: 'Photos', path: '/p', type: 'sendonly', filesystemType: 'basic',
    devices: [{deviceID: 'D1', introducedBy: ''}], hashers: 4, markerName: '.m',
    fsWatcherDelayS: 7, rescanIntervalS: 3600, readWriteSecret: RW, readOnlySecret: RO,
    versioning: {type: 'simple', params: {keep: '9'}}, paused: false,
  };
  const f = fe.folderForm(stored);
  assert.equal(f.sendOnly, true);
  f.label = 'Pictures';
  const {record} = fe.folderRecord(f, stored);
  assert.equal(record.label, 'Pictures');
  assert.equal(record.type, 'sendonly');
  assert.equal(record.hashers, 4);
  assert.equal(record.markerName, '.m');
  assert.equal(record.fsWatcherDelayS, 7);
  assert.deepEqual(record.devices, [{deviceID: 'D1', introducedBy: ''}]);
  assert.deepEqual(record.versioning, {type: 'simple', params: {keep: '9'}});
  // The stored record is not changed by editing.
  assert.equal(stored.label, 'Photos');
});

test('pause and resume change only the flag', () => {
  const stored = {id: 'f', path: '/p', paused: false, devices: []};
  assert.deepEqual(fe.pausedRecord(stored, true), {id: 'f', path: '/p', paused: true, devices: []});
  assert.equal(stored.paused, false);
});

test('a standard folder posts the read-write text as ID, both secrets and no devices', async () => {
  const server = fakeServer({
    'GET rest/svc/folder/secret': () => ({body: {readWriteSecret: RW, readOnlySecret: RO}}),
    'POST rest/config/folder': () => ({body: ''}),
  });
  const f = await fe.standardFolderForm(server.http, {defaultFolderPath: '~'});
  f.path = '/srv/new';
  assert.deepEqual(await fe.saveFolder(server.http, fe.folderRecord(f).record), {ok: true});
  const posted = server.calls[1].body;
  assert.deepEqual([posted.id, posted.readWriteSecret, posted.readOnlySecret, posted.devices],
    [RW, RW, RO, []]);
});

test('a secret the server cannot make is a failure, not a folder without ID', async () => {
  const server = fakeServer({'GET rest/svc/folder/secret': () => ({status: 500, body: 'no randomness\n'})});
  assert.deepEqual(await fe.standardFolderForm(server.http, {}), {failed: 'no randomness'});
});

const JOINED_CASES = [
  // [verdict of the join check, want ID, type, secrets]
  [{text: RW, perm: 'rw', readWriteSecret: RW, readOnlySecret: RO}, RW, 'sendreceive', [RW, RO]],
  [{text: RO, perm: 'ro', readWriteSecret: '', readOnlySecret: RO}, RO, 'receiveonly', ['', RO]],
];
for (const [verdict, id, type, [rw, ro]] of JOINED_CASES) {
  test(`joined with a ${verdict.perm} key`, () => {
    const {record} = fe.folderRecord(fe.joinedFolderForm({defaultFolderPath: '/d'}, verdict));
    assert.deepEqual([record.id, record.type, record.readWriteSecret, record.readOnlySecret,
      record.devices], [id, type, rw, ro, []]);
  });
}

test('removal posts the folder ID; the server refusal comes back as text', async () => {
  const server = fakeServer({'POST rest/config/folder/delete': ({body}) =>
    body.folder === RW ? {body: ''} : {status: 404, body: 'folder not found\n'}});
  assert.deepEqual(await fe.removeFolder(server.http, RW), {ok: true});
  assert.deepEqual(await fe.removeFolder(server.http, 'nope'), {failed: 'folder not found'});
  assert.deepEqual(server.calls[0].body, {folder: RW});
});

const OPEN_CASES = [
  ['127.0.0.1', true],
  ['localhost', false],
  ['192.0.2.5', false],
  ['[::1]', false],
];
for (const [host, want] of OPEN_CASES) {
  test(`open folder offered on ${host}: ${want}`, () => assert.equal(fe.canOpenFolders(host), want));
}

test('folder menu requests: one folder rescanned, trash opened, ignore lines round-trip', async () => {
  let stored = [];
  const server = fakeServer({
    'POST rest/db/scan': () => ({body: ''}),
    'GET rest/svc/folder/openFolder': () => ({body: ''}),
    'POST rest/db/ignores': ({body}) => { stored = body.ignore; return {body: {ignore: stored, expanded: []}}; },
    'GET rest/db/ignores': () => ({body: {ignore: stored, expanded: []}}),
  });
  assert.deepEqual(await fe.rescanFolder(server.http, RW), {ok: true});
  assert.deepEqual(await fe.openFolder(server.http, RW, true), {ok: true});
  assert.deepEqual(await fe.saveIgnores(server.http, RW, '*.tmp\r\n// note\n\n(?d).DS_Store\n\n'),
    {text: '*.tmp\n// note\n\n(?d).DS_Store'});
  assert.deepEqual(await fe.ignoresText(server.http, RW), {text: '*.tmp\n// note\n\n(?d).DS_Store'});
  assert.deepEqual(server.calls.map((c) => [c.method, c.path, c.query]), [
    ['POST', 'rest/db/scan', {folder: RW}],
    ['GET', 'rest/svc/folder/openFolder', {folder: RW, category: 'trash'}],
    ['POST', 'rest/db/ignores', {folder: RW}],
    ['GET', 'rest/db/ignores', {folder: RW}],
  ]);
  assert.deepEqual(stored, ['*.tmp', '// note', '', '(?d).DS_Store']);
});
