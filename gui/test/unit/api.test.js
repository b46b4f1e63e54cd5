const test = require('node:test');
const assert = require('node:assert/strict');
const {url, failureAction, expectedFor, serial} = require('../../default/tarnwick/core/api.js');

test('addresses are relative with escaped parameters', () => {
  assert.equal(url('system/status'), 'rest/system/status');
  assert.equal(url('/db/status', {folder: 'a b&c=d/é'}), 'rest/db/status?folder=a%20b%26c%3Dd%2F%C3%A9');
  assert.equal(url('events/disk', {limit: 25, timeout: 0, skip: undefined}),
    'rest/events/disk?limit=25&timeout=0');
});

test('expected failures stay with the caller', () => {
  const cases = [
    ['no answer', 'system/status', 0, 'offline'],
    ['upgrade check without internet', 'system/upgrade', 500, 'local'],
    ['lookup service unreachable', 'svc/ip/lookup', 503, 'local'],
    ['lookup refused otherwise', 'svc/ip/lookup', 400, 'dialog'],
    ['folder not running yet', 'db/status', 404, 'local'],
    ['completion of a folder not running yet', 'db/completion', 404, 'local'],
    ['other failures', 'system/config', 500, 'dialog'],
    ['a missing endpoint', 'system/error', 404, 'dialog'],
  ];
  for (const [name, path, status, want] of cases) {
    assert.equal(failureAction(status, expectedFor(path)), want, name);
  }
});

test('serial: one run at a time, one more for any triggers during it', async () => {
  let running = 0;
  let runs = 0;
  let release;
  const go = serial(() => {
    running++;
    runs++;
    assert.equal(running, 1);
    return new Promise((r) => (release = () => (running--, r())));
  });
  go();
  await new Promise((r) => setImmediate(r));
  go();
  go();
  go();
  assert.equal(runs, 1);
  release();
  await new Promise((r) => setImmediate(r));
  assert.equal(runs, 2);
  release();
  await new Promise((r) => setImmediate(r));
  assert.equal(runs, 2);
});
