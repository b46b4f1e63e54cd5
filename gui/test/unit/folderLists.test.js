const test = require('node:test');
const assert = require('node:assert/strict');
const fl = require('../../default/tarnwick/core/folderLists.js');
const {fakeServer} = require('./fakeServer.js');

const ACTION_CASES = [
  // [type, deleted, want]
  ['DIRECTORY', true, 'deleteDirectory'],
  ['FILE', true, 'delete'],
  ['SYMLINK', true, 'delete'],
  ['DIRECTORY', false, 'update'],
  ['FILE', false, 'download'],
  ['SYMLINK_FILE', false, 'download'],
];
for (const [type, deleted, want] of ACTION_CASES) {
  test(`needed ${type}${deleted ? ', deleted' : ''}`, () =>
    assert.equal(fl.neededAction({name: 'x', type, deleted}), want));
}

const FAILED_CASES = [
  // [error text, want short text]
  ['pull: open a/b: permission denied', 'permission denied'],
  ['no colon here', 'no colon here'],
  ['ends with a colon:', 'ends with a colon:'],
  ['', ''],
];
for (const [error, want] of FAILED_CASES) {
  test(`failed entry "${error}"`, () =>
    assert.deepEqual(fl.failedEntry({path: 'a/b', error}), {path: 'a/b', short: want, title: error}));
}

function needAnswer({query}) {
  return {body: {
    progress: [{name: 'p', type: 'FILE', deleted: false}],
    queued: [{name: 'q', type: 'DIRECTORY', deleted: true}],
    rest: [{name: 'r', type: 'DIRECTORY', deleted: false}],
    page: Number(query.page), perpage: Number(query.perpage),
  }};
}

test('needed pages: rows in pulling order; prio replaces the page', async () => {
  const server = fakeServer({'GET rest/db/need': needAnswer, 'POST rest/db/prio': needAnswer});
  const page = await fl.neededPage(server.http, 'F', 2, 25);
  assert.deepEqual(page.rows.map((r) => [r.name, r.state, r.action]), [
    ['p', 'progress', 'download'], ['q', 'queued', 'deleteDirectory'], ['r', 'rest', 'update'],
  ]);
  assert.deepEqual([page.page, page.perpage], [2, 25]);
  const moved = await fl.bringToFront(server.http, 'F', 'r', 2, 7);
  assert.deepEqual(server.calls[1].query, {folder: 'F', page: '2', perpage: '10', file: 'r'});
  assert.equal(moved.rows.length, 3);
});

test('failed pages: short texts, and a server error as text', async () => {
  const server = fakeServer({
    'GET rest/folder/pullerrors': ({query}) => query.folder === 'F' ?
      {body: {folder: 'F', errors: [{path: 'x', error: 'a: b'}], page: 1, perpage: 10}} :
      {status: 404, body: 'folder is paused\n'},
  });
  assert.deepEqual((await fl.failedPage(server.http, 'F', 1, 10)).rows, [{path: 'x', short: 'b', title: 'a: b'}]);
  assert.deepEqual(await fl.failedPage(server.http, 'G', 1, 10), {failed: 'folder is paused'});
});

test('peers: the connected devices sharing the folder, with their completion', async () => {
  const folder = {id: 'F', devices: [{deviceID: 'ME'}, {deviceID: 'A'}, {deviceID: 'B'}, {deviceID: 'C'}]};
  const connections = {A: {connected: true}, B: {connected: false}, C: {connected: true},
    D: {connected: true}, ME: {connected: true}};
  assert.deepEqual(fl.folderPeers(folder, connections, 'ME'), ['A', 'C']);
  const server = fakeServer({'GET rest/db/completion': ({query}) => query.device === 'A' ?
    {body: {completion: 75, needBytes: 250, globalBytes: 1000}} : {status: 500, body: 'gone\n'}});
  assert.deepEqual(await fl.peerCompletions(server.http, folder, connections, 'ME'),
    {A: {completion: 75, needBytes: 250, globalBytes: 1000}});
  assert.deepEqual(server.calls.map((c) => c.query), [{folder: 'F', device: 'A'}, {folder: 'F', device: 'C'}]);
  assert.deepEqual(server.failures, []);
});

const PAGE_CASES = [
  // [total, perpage, page, want pages, want window]
  [0, 10, 1, 1, [1]],
  [undefined, 10, 1, 1, [1]],
  [10, 10, 1, 1, [1]],
  [11, 10, 1, 2, [1, 2]],
  [120, 10, 1, 12, [1, 2, 3, 4, 5, 6, 7]],
  [120, 10, 6, 12, [3, 4, 5, 6, 7, 8, 9]],
  [120, 10, 12, 12, [6, 7, 8, 9, 10, 11, 12]],
  [120, 50, 3, 3, [1, 2, 3]],
  // The summary lags behind: the shown page still counts.
  [5, 10, 3, 3, [1, 2, 3]],
];
for (const [total, perpage, page, pages, window] of PAGE_CASES) {
  test(`pages for ${total} items, ${perpage} a page, on page ${page}`, () => {
    assert.equal(fl.pageCount(total, perpage, page), pages);
    assert.deepEqual(fl.pageWindow(page, pages), window);
  });
}
