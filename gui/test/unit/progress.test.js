const test = require('node:test');
const assert = require('node:assert/strict');
const {percentages} = require('../../default/tarnwick/core/progress.js');

test('download progress', () => {
  const cases = [
    ['total 0', {total: 0, pulled: 3}, {reused: 0, copiedFromOrigin: 0, copiedFromElsewhere: 0,
      pulled: 0, pulling: 0}],
    ['plain shares', {total: 10, reused: 2, copiedFromOrigin: 1, copiedFromElsewhere: 1, pulled: 3,
      pulling: 2}, {reused: 20, copiedFromOrigin: 10, copiedFromElsewhere: 10, pulled: 30,
      pulling: 20}],
    ['pulling at least 1 %', {total: 1000, pulled: 10, pulling: 1}, {reused: 0,
      copiedFromOrigin: 0, copiedFromElsewhere: 0, pulled: 1, pulling: 1}],
    ['the rest at most 99 % until done', {total: 1000, reused: 500, pulled: 499, pulling: 1},
      {reused: 49.5, copiedFromOrigin: 0, copiedFromElsewhere: 0, pulled: 49.4, pulling: 1}],
    ['done is 100 %', {total: 4, reused: 2, pulled: 2}, {reused: 50, copiedFromOrigin: 0,
      copiedFromElsewhere: 0, pulled: 50, pulling: 0}],
  ];
  for (const [name, input, want] of cases) {
    const got = percentages(input);
    assert.deepEqual(got, want, name);
    for (const v of Object.values(got)) assert.ok(Number.isFinite(v), name);
  }
});
