const test = require('node:test');
const assert = require('node:assert/strict');
const sa = require('../../default/tarnwick/core/systemActions.js');
const {fakeServer} = require('./fakeServer.js');

const OFFER_CASES = [
  // [upgrade answer, want offer]
  [{running: 'v1.0.0', latest: 'v1.0.0', newer: false, majorNewer: false}, null],
  [{running: 'v1.0.0', latest: 'v1.0.1', newer: true, majorNewer: false},
    {latest: 'v1.0.1', confirm: false}],
  [{running: 'v1.0.0', latest: 'v2.0.0', newer: false, majorNewer: true},
    {latest: 'v2.0.0', confirm: true}],
  [null, null],
];
for (const [info, want] of OFFER_CASES) {
  test('upgrade offer for ' + JSON.stringify(info), () => assert.deepEqual(sa.upgradeOffer(info), want));
}

const UPGRADE_CASES = [
  // [server status and body, want]
  [200, '{"ok": "restarting"}\n', {restarting: true}],
  [200, '', {restarting: false}],
  [500, 'upgrading: checksum mismatch\n', {failed: 'upgrading: checksum mismatch'}],
];
for (const [status, body, want] of UPGRADE_CASES) {
  test(`upgrade answered ${status} ${JSON.stringify(body)}`, async () => {
    const server = fakeServer({'POST rest/system/upgrade': () => ({status, body})});
    assert.deepEqual(await sa.upgrade(server.http), want);
  });
}

test('restart posts once; a failed connection is reported and marks the page offline', async () => {
  const ok = fakeServer({'POST rest/system/restart': () => ({body: '{"ok": "restarting"}\n'})});
  assert.deepEqual(await sa.restart(ok.http), {ok: true});
  assert.equal(ok.calls.length, 1);
  const down = fakeServer({'POST rest/system/restart': () => { throw new Error('refused'); }});
  assert.deepEqual(await sa.restart(down.http), {failed: ''});
  assert.deepEqual(down.failures.map((f) => f.action), ['offline']);
});

const SCHEME_CASES = [
  ['http://127.0.0.1:8886/?lang=zh-CN#x', true, 'https://127.0.0.1:8886/?lang=zh-CN#x'],
  ['https://[::1]:8886/', false, 'http://[::1]:8886/'],
];
for (const [href, tls, want] of SCHEME_CASES) {
  test(`${href} with HTTPS ${tls}`, () => assert.equal(sa.switchedSchemeURL(href, tls), want));
}
