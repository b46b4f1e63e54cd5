const test = require('node:test');
const assert = require('node:assert/strict');
const {completion} = require('../../default/tarnwick/core/completion.js');

const rec = (globalBytes, needBytes, needItems = 0, needDeletes = 0) =>
  ({globalBytes, needBytes, needItems, needDeletes});

test('device completion', () => {
  const cases = [
    ['global 0', [rec(0, 0)], 100],
    ['250 needed of 1000', [rec(1000, 250, 3)], 75],
    ['1 of 3 rounds down', [rec(3, 1, 1)], 66],
    ['only deletes needed', [rec(1000, 0, 0, 4)], 95],
    ['only deletes, global 0', [rec(0, 0, 0, 2)], 95],
    ['sums over folders', [rec(600, 100, 1), rec(400, 150, 2)], 75],
    ['a new device (no folders yet)', [], 100],
    ['everything needed', [rec(500, 500, 1)], 0],
    ['junk values count as 0', [{globalBytes: 'x', needBytes: null}], 100],
  ];
  for (const [name, records, want] of cases) {
    assert.equal(completion(records).completion, want, name);
  }
  assert.deepEqual(completion([rec(600, 100, 1, 2), rec(400, 150, 2)]),
    {globalBytes: 1000, needBytes: 250, needItems: 3, needDeletes: 2, completion: 75});
});
