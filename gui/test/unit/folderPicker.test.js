const test = require('node:test');
const assert = require('node:assert/strict');
const fp = require('../../default/tarnwick/core/folderPicker.js');
const {fakeServer} = require('./fakeServer.js');

const NAME_CASES = [
  // [new directory name, want error key or null]
  ['photos', null],
  ['新建文件夹', null],
  ['a.b', null],
  ['...', null],
  ['', 'dirNameEmpty'],
  ['  ', 'dirNameEmpty'],
  ['.', 'dirNameDots'],
  ['..', 'dirNameDots'],
  ...['\\', '/', ':', '*', '?', '"', '<', '>', '|'].map((c) => ['a' + c + 'b', 'dirNameChars']),
];
for (const [name, want] of NAME_CASES) {
  test(`new directory name ${JSON.stringify(name)}`, () => assert.equal(fp.newDirNameError(name), want));
}

const TILDE_CASES = [
  ['~', '/home/u', '/home/u'],
  ['~/Music', '/home/u/', '/home/u/Music'],
  ['~user/x', '/home/u', '~user/x'],
  ['/srv/~', '/home/u', '/srv/~'],
  ['~/x', '', '~/x'],
];
for (const [path, home, want] of TILDE_CASES) {
  test(`"${path}" with home "${home}"`, () => assert.equal(fp.expandTilde(path, home), want));
}

const FOLDERS = [
  {id: 'F1', label: 'one', path: '/data/a/b'},
  {id: 'F2', label: 'two', path: '~/docs/'},
];
const CONFLICT_CASES = [
  // [typed path, own folder ID, want relation and folder ID, or null]
  ['/data/a/bc', '', null],
  ['/data/a/b/c', '', ['inside', 'F1']],
  ['/data/a', '', ['contains', 'F1']],
  ['/data/a/', '', ['contains', 'F1']],
  ['/data/a//b/', '', ['same', 'F1']],
  ['/data/a/b', 'F1', null],
  ['/home/u/docs/x', '', ['inside', 'F2']],
  ['~/doc', '', null],
  ['/', '', ['contains', 'F1']],
  ['', '', null],
];
for (const [path, own, want] of CONFLICT_CASES) {
  test(`path "${path}" against the other folders`, () => {
    const got = fp.pathConflict(path, FOLDERS, own, '/home/u');
    assert.deepEqual(got && [got.relation, got.folder.id], want);
  });
}

test('root level and opened directories', async () => {
  assert.deepEqual(fp.rootNodes([{path: '/', title: '根 /'}, {path: '/mnt', title: '/mnt'}]), [
    {title: '根 /', path: '/', folder: true, lazy: true},
    {title: '/mnt', path: '/mnt', folder: true, lazy: true},
  ]);
  const server = fakeServer({
    'GET rest/system/getdir': ({query}) => query.current === '/srv' ?
      {body: {status: 'ok', data: [{folder: true, name: 'A', type: 'd'}]}} :
      {body: {status: 'error', faultMsg: 'stat error', faultDetails: 'no such file or directory'}},
  });
  assert.deepEqual(await fp.openDirectory(server.http, '/srv'), [
    {title: 'A', path: '/srv/A', folder: true, lazy: true},
  ]);
  assert.deepEqual(server.calls[0].query, {filter: 'd', current: '/srv'});
  assert.deepEqual(await fp.openDirectory(server.http, '/nope'), [
    {title: 'stat error: no such file or directory', error: true, folder: false, lazy: false},
  ]);
});

test('creating a directory posts the full path and reports the server error text', async () => {
  const server = fakeServer({
    'POST rest/system/adddir': ({body}) => ({body: body.path.startsWith('/home/u/') ?
      {error: '', success: '目录创建成功', path: body.path} :
      {error: 'mkdir /f/x: not a directory', success: '', path: body.path}}),
  });
  assert.deepEqual(await fp.createDirectory(server.http, '~', 'new', '/home/u'), {path: '/home/u/new'});
  assert.deepEqual(server.calls[0].body, {path: '/home/u/new'});
  assert.deepEqual(await fp.createDirectory(server.http, '/f', 'x', '/home/u'),
    {error: 'dirCreate', text: 'mkdir /f/x: not a directory'});
  assert.deepEqual(await fp.createDirectory(server.http, '/home/u', '..', '/home/u'), {error: 'dirNameDots'});
  assert.equal(server.calls.length, 2, 'a refused name is never posted');
});

test('a suggestion answer for an older text is dropped', async () => {
  const pending = {};
  const server = fakeServer({
    'GET rest/system/browse': ({query}) => new Promise((resolve) => {
      pending[query.current] = () => resolve({body: [query.current + 'x/']});
    }),
  });
  const suggest = fp.suggester(server.http);
  const first = suggest('/a');
  const second = suggest('/ab');
  await new Promise((r) => setImmediate(r));
  pending['/ab']();
  pending['/a']();
  assert.deepEqual(await second, ['/abx/']);
  assert.equal(await first, null);
});
