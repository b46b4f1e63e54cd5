const test = require('node:test');
const assert = require('node:assert/strict');
const fc = require('../../default/tarnwick/core/inputChecks.js');
const {fakeServer} = require('./fakeServer.js');

const RW = 'A3' + 'w'.repeat(60);
const RO = 'B3' + 'r'.repeat(60);
const OTHER_RW = 'A3' + 'o'.repeat(60);
const OTHER_RO = 'B3' + 'q'.repeat(60);
const BAD = 'A4' + 'z'.repeat(60);

// The server's validation: RW and OTHER_RW are read-write keys, RO and OTHER_RO their
// read-only forms.
function validate(key) {
  const pairs = {[RW]: RO, [OTHER_RW]: OTHER_RO};
  if (pairs[key]) {
    return {validate: true, error: '', perm: 'rw', readWriteSecret: key, readOnlySecret: pairs[key]};
  }
  if (Object.values(pairs).includes(key)) {
    return {validate: true, error: '', perm: 'ro', readWriteSecret: '', readOnlySecret: key};
  }
  return {validate: false, error: key.length < 50 ? 'incorrect length' : 'Unsupport secrect'};
}

// Answers wait until release(key) is called, so tests choose the order.
function gatedServer() {
  const gates = {};
  const server = fakeServer({
    'GET rest/svc/folder/secret_validate': ({query}) => new Promise((resolve) => {
      gates[query.key] = () => resolve({body: validate(query.key)});
    }),
  });
  const flush = () => new Promise((r) => setImmediate(r));
  return {http: server.http, release: async (key) => { await flush(); gates[key](); await flush(); }};
}

const JOIN_CASES = [
  // [name, configured folders, typed key, want status, extra fields]
  ['below 50 characters is not sent', [], RW.slice(0, 49), 'short'],
  ['a valid read-write key', [], RW, 'valid',
    {perm: 'rw', readWriteSecret: RW, readOnlySecret: RO}],
  ['a valid read-only key', [], RO, 'valid', {perm: 'ro', readWriteSecret: '', readOnlySecret: RO}],
  ['pasted with blanks', [], ' ' + RO + '\n', 'valid', {text: RO}],
  ['an invalid key shows the server text', [], BAD, 'invalid', {error: 'Unsupport secrect'}],
  ['an existing ID', [{id: RW}], RW, 'exists'],
  ['the read-only form of a configured read-write folder', [{id: RW, readOnlySecret: RO}], RO,
    'sameFolder'],
  ['the read-write form of a folder joined read-only', [{id: RO, readOnlySecret: RO}], RW,
    'sameFolder'],
  ['another folder', [{id: RW, readOnlySecret: RO}], OTHER_RO, 'valid'],
];
for (const [name, folders, typed, want, extra] of JOIN_CASES) {
  test('join: ' + name, async () => {
    const server = fakeServer({'GET rest/svc/folder/secret_validate':
      ({query}) => ({body: validate(query.key)})});
    const checker = fc.joinChecker(server.http, () => folders);
    const got = await checker.check(typed);
    assert.equal(got.status, want);
    for (const [k, v] of Object.entries(extra || {})) assert.equal(got[k], v, k);
    assert.equal(checker.isValid(typed), want === 'valid');
    const asked = want !== 'short' && want !== 'exists';
    assert.equal(server.calls.length, asked ? 1 : 0);
  });
}

test('join: an answer to an earlier text never validates a later one', async () => {
  const server = gatedServer();
  const checker = fc.joinChecker(server.http, () => []);
  const first = checker.check(RW);
  const second = checker.check(BAD);
  await server.release(RW);
  assert.equal(await first, null);
  assert.equal(checker.isValid(RW), false);
  assert.equal(checker.isValid(BAD), false);
  assert.equal(checker.state.status, 'checking');
  await server.release(BAD);
  assert.equal((await second).status, 'invalid');
  assert.equal(checker.isValid(RW), false);
});

test('join: a valid answer arriving after the text was shortened is dropped', async () => {
  const server = gatedServer();
  const checker = fc.joinChecker(server.http, () => []);
  const first = checker.check(RW);
  assert.equal((await checker.check(RW.slice(0, 10))).status, 'short');
  await server.release(RW);
  assert.equal(await first, null);
  assert.equal(checker.isValid(RW), false);
  assert.equal(checker.state.status, 'short');
});

test('join: a folder added while the server answered makes the key exist', async () => {
  const folders = [];
  const server = gatedServer();
  const checker = fc.joinChecker(server.http, () => folders);
  const pending = checker.check(RO);
  folders.push({id: RW, readOnlySecret: RO});
  await server.release(RO);
  assert.equal((await pending).status, 'sameFolder');
});

const ID = 'AEDQOBY-HA4DQOT-BYHA4DQ-OBYHA4E-DQOBYHA-4DQOBYB-HA4DQOB-YHA4DQA';
function deviceIdServer() {
  return fakeServer({
    'GET rest/svc/deviceid': ({query}) => ({body: query.id === ID ? {id: ID} :
      {error: 'device ID invalid: incorrect length'}}),
  });
}

test('custom discovery: malformed and unknown-format lines are marked', async () => {
  const server = deviceIdServer();
  const text = [
    '# ID address',
    ID + ' tcp://192.0.2.1:22000',
    '',
    'NOT-AN-ID 192.0.2.2',
    ID,
    ID + '\t192.0.2.3,192.0.2.4\r',
  ].join('\n');
  const marks = await fc.discoveryChecker(server.http)(text);
  assert.deepEqual(marks, [
    {line: 1, status: 'ok'},
    {line: 3, status: 'badId', error: 'device ID invalid: incorrect length'},
    {line: 4, status: 'malformed'},
    {line: 5, status: 'ok'},
  ]);
  assert.deepEqual(server.calls.map((c) => c.query.id), [ID, 'NOT-AN-ID'], 'each ID asked once');
});

test('custom discovery: an ID the server could not check is unmarked and asked again', async () => {
  let down = true;
  const server = fakeServer({'GET rest/svc/deviceid': () => {
    if (down) return {status: 503, body: 'busy\n'};
    return {body: {id: ID}};
  }});
  const check = fc.discoveryChecker(server.http);
  assert.deepEqual(await check(ID + ' 192.0.2.1'), [{line: 0, status: 'unchecked'}]);
  down = false;
  assert.deepEqual(await check(ID + ' 192.0.2.1'), [{line: 0, status: 'ok'}]);
  assert.deepEqual(server.failures, [], 'no HTTP-error dialog for a check');
});

test('custom discovery: marks for an older text are dropped', async () => {
  const server = deviceIdServer();
  const check = fc.discoveryChecker(server.http);
  const first = check('X 192.0.2.1');
  const second = check(ID + ' 192.0.2.1');
  assert.equal(await first, null);
  assert.deepEqual(await second, [{line: 0, status: 'ok'}]);
});

test('custom discovery: the text is saved as typed, a malformed line included', async () => {
  const text = 'X 192.0.2.1\r\n# note\n  ';
  const server = fakeServer({'POST rest/discovery/custom': () => ({body: ''})});
  assert.deepEqual(await fc.saveCustomDiscovery(server.http, text), {ok: true});
  assert.equal(new URLSearchParams(server.calls[0].body).get('custom'), text);
});
