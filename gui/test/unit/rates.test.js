const test = require('node:test');
const assert = require('node:assert/strict');
const {rate, update} = require('../../default/tarnwick/core/rates.js');

test('rate between two readings', () => {
  const cases = [
    ['first reading', null, {at: 2000, bytes: 2048}, 0],
    ['2048 bytes in 2 s', {at: 0, bytes: 0}, {at: 2000, bytes: 2048}, 1024],
    ['falling counter (reconnect)', {at: 0, bytes: 5000}, {at: 2000, bytes: 100}, 0],
    ['zero interval', {at: 1000, bytes: 0}, {at: 1000, bytes: 2048}, 0],
    ['negative interval', {at: 3000, bytes: 0}, {at: 1000, bytes: 2048}, 0],
    ['counter missing', {at: 0, bytes: 0}, {at: 2000, bytes: undefined}, 0],
  ];
  for (const [name, prev, cur, want] of cases) {
    const got = rate(prev, cur);
    assert.equal(got, want, name);
    assert.ok(!Number.isNaN(got), name);
  }
});

test('per device and total, across refreshes', () => {
  const first = update(null, {A: {in: 1000, out: 50}}, {in: 1000, out: 50}, 10000);
  assert.deepEqual([first.keys.A.inRate, first.keys.A.outRate, first.total.inRate], [0, 0, 0]);
  const second = update(first, {A: {in: 3048, out: 50}, B: {in: 4096, out: 0}},
    {in: 7144, out: 50}, 12000);
  assert.equal(second.keys.A.inRate, 1024);
  assert.equal(second.keys.A.outRate, 0);
  assert.equal(second.keys.B.inRate, 0, 'a device new at this refresh starts at 0');
  assert.equal(second.total.inRate, (7144 - 1000) / 2);
  assert.equal(second.total.in, 7144);
});
