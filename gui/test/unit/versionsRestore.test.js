const test = require('node:test');
const assert = require('node:assert/strict');
const vr = require('../../default/tarnwick/core/versionsRestore.js');
const {fakeServer} = require('./fakeServer.js');

// Local times, as the server's texts would carry them (with nanoseconds and an offset).
function at(y, mo, d, h) {
  return new Date(y, mo, d, h).toISOString().replace('.000Z', '.123456789Z');
}
const v = (time) => ({versionTime: time, modTime: time, size: 1});

const OLD = at(2026, 10, 20, 9);
const MID = at(2026, 11, 14, 10);
const NEW = at(2026, 11, 15, 10);
const VERSIONS = {
  'a.txt': [v(MID), v(NEW), v(OLD)],
  'docs/b.txt': [v(OLD)],
  'docs/deep/c.txt': [v(NEW), v(MID)],
  'docsy/d.txt': [v(MID)],
};

test('the tree nests directories, sorted by name, with the newest version first', () => {
  const tree = vr.versionTree(vr.filterVersions(VERSIONS, {}));
  const shape = (n) => n.children ? {[n.name]: n.children.map(shape)} : n.name;
  assert.deepEqual(shape(tree), {'': [
    'a.txt',
    {docs: ['b.txt', {deep: ['c.txt']}]},
    {docsy: ['d.txt']},
  ]});
  assert.deepEqual(tree.children[0].versions.map((x) => x.versionTime), [NEW, MID, OLD]);
});

const FILTER_CASES = [
  // [name, filter, want paths]
  ['no filter', {}, ['a.txt', 'docs/b.txt', 'docs/deep/c.txt', 'docsy/d.txt']],
  ['name, case-blind', {name: 'DOCS/'}, ['docs/b.txt', 'docs/deep/c.txt']],
  ['time range', {from: Date.parse(NEW)}, ['a.txt', 'docs/deep/c.txt']],
  ['name and range', {name: 'b', to: Date.parse(MID)}, ['docs/b.txt']],
];
for (const [name, filter, want] of FILTER_CASES) {
  test('filter: ' + name, () => assert.deepEqual(Object.keys(vr.filterVersions(VERSIONS, filter)), want));
}

const CHOOSE_CASES = [
  // [directory, mode, want selection]
  ['', 'newest', {'a.txt': NEW, 'docs/b.txt': OLD, 'docs/deep/c.txt': NEW, 'docsy/d.txt': MID}],
  ['docs', 'oldest', {'docs/b.txt': OLD, 'docs/deep/c.txt': MID}],
  ['docs', 'none', {}],
];
for (const [dir, mode, want] of CHOOSE_CASES) {
  test(`directory "${dir}": ${mode}`, () => {
    const base = mode === 'none' ? {'docs/b.txt': OLD, 'docs/deep/c.txt': NEW} : {};
    assert.deepEqual(vr.chooseDirectory(base, VERSIONS, dir, mode), want);
  });
}

test('one version or none per file', () => {
  let s = vr.chooseFile({}, 'a.txt', MID);
  s = vr.chooseFile(s, 'a.txt', OLD);
  assert.deepEqual(s, {'a.txt': OLD});
  assert.deepEqual(vr.chooseFile(s, 'a.txt', null), {});
});

const RANGE_CASES = [
  // [versions, want preset keys]
  [{f: [v(NEW), v(MID)]}, ['allTime', 'today', 'yesterday', 'last7Days', 'last30Days', 'thisMonth']],
  [{f: [v(OLD)]}, ['allTime', 'last30Days', 'lastMonth']],
  [{f: [v(at(2025, 0, 1, 0))]}, ['allTime']],
  [{}, []],
];
for (const [versions, want] of RANGE_CASES) {
  test('preset ranges for ' + JSON.stringify(Object.values(versions).flat().map((x) => x.versionTime)),
    () => {
      const now = new Date(2026, 11, 15, 12);
      assert.deepEqual(vr.presetRanges(versions, now).map((r) => r.key), want);
    });
}

test('restore posts the times exactly as received and shows per-path errors', async () => {
  const server = fakeServer({
    'POST rest/folder/versions': ({body}) => ({body: body['x.txt'] ? {'x.txt': 'no such version'} : {}}),
  });
  assert.deepEqual(await vr.restore(server.http, 'F', {'a.txt': NEW}), {closed: true});
  assert.deepEqual(server.calls[0].query, {folder: 'F'});
  assert.deepEqual(server.calls[0].body, {'a.txt': NEW});
  assert.ok(NEW.endsWith('.123456789Z'));
  assert.deepEqual(await vr.restore(server.http, 'F', {'x.txt': MID}),
    {errors: [{path: 'x.txt', error: 'no such version'}]});
});

test('a restore posts only the chosen versions the filters still show', () => {
  const shown = vr.filterVersions(VERSIONS, {name: 'docs/'});
  const chosen = {'a.txt': NEW, 'docs/b.txt': OLD, 'docs/deep/c.txt': OLD};
  // a.txt is filtered out; c.txt has no version at OLD (a stale choice).
  assert.deepEqual(vr.visibleSelection(chosen, shown), {'docs/b.txt': OLD});
});

const DAY_CASES = [
  // [from day, to day, want [from, to]]
  ['2026-12-14', '2026-12-15', [new Date(2026, 11, 14).getTime(), new Date(2026, 11, 16).getTime()]],
  ['2026-12-31', '2026-12-31', [new Date(2026, 11, 31).getTime(), new Date(2027, 0, 1).getTime()]],
  ['', '2026-12-01', [-Infinity, new Date(2026, 11, 2).getTime()]],
  ['2026-12-01', '', [new Date(2026, 11, 1).getTime(), Infinity]],
  ['x', '', [-Infinity, Infinity]],
];
for (const [fromDay, toDay, want] of DAY_CASES) {
  test(`day range "${fromDay}" to "${toDay}"`, () => {
    const r = vr.dayRange(fromDay, toDay);
    assert.deepEqual([r.from, r.to], want);
  });
}

test('versions are read per folder; a failure is the server text', async () => {
  const server = fakeServer({
    'GET rest/folder/versions': ({query}) => query.folder === 'F' ? {body: {'a.txt': [v(NEW)]}} :
      {status: 500, body: 'no versioner <b>\n'},
  });
  assert.deepEqual(await vr.loadVersions(server.http, 'F'), {versions: {'a.txt': [v(NEW)]}});
  assert.deepEqual(await vr.loadVersions(server.http, 'G'), {failed: 'no versioner <b>'});
  assert.deepEqual(server.failures, []);
});
