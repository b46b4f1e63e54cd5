const test = require('node:test');
const assert = require('node:assert/strict');
const {Events} = require('../../default/tarnwick/core/events.js');

// Timers that run only when the test says so.
class FakeTimers {
  constructor() {
    this.now = 0;
    this.queue = [];
  }
  setTimeout(fn, ms) {
    this.queue.push({at: this.now + ms, fn});
  }
  async advance(ms) {
    const until = this.now + ms;
    for (;;) {
      await settle();
      this.queue.sort((a, b) => a.at - b.at);
      if (!this.queue.length || this.queue[0].at > until) break;
      const t = this.queue.shift();
      this.now = t.at;
      t.fn();
    }
    this.now = until;
    await settle();
  }
}
const settle = () => new Promise((r) => setImmediate(r));

// A server whose answers the test hands out one request at a time.
function setup() {
  const timers = new FakeTimers();
  const asked = [];
  const log = [];
  let inFlight = 0;
  let maxInFlight = 0;
  const ev = new Events({
    get: (url) => new Promise((resolve, reject) => {
      inFlight++;
      maxInFlight = Math.max(maxInFlight, inFlight);
      asked.push({url, at: timers.now, resolve: (v) => (inFlight--, resolve(v)),
        reject: (e) => (inFlight--, reject(e))});
    }),
    timers,
    online: (fresh) => log.push(fresh ? 'online' : 'online(sent before the fence)'),
    offline: () => log.push('offline'),
    dispatch: (e) => log.push(e.type + e.id),
  });
  return {ev, timers, asked, log, maxInFlight: () => maxInFlight};
}

test('the first answer is not dispatched; then "since" the highest ID after 500 ms', async () => {
  const s = setup();
  s.ev.start();
  assert.deepEqual(s.asked.map((a) => a.url), ['rest/events?limit=1']);
  s.asked[0].resolve([{id: 41, type: 'Old'}]);
  await s.timers.advance(499);
  assert.equal(s.asked.length, 1, 'no poll before 500 ms');
  assert.deepEqual(s.log, ['online']);
  await s.timers.advance(1);
  assert.deepEqual(s.asked.map((a) => [a.url, a.at]),
    [['rest/events?limit=1', 0], ['rest/events?since=41', 500]]);
  s.asked[1].resolve([{id: 43, type: 'B'}, {id: 42, type: 'A'}]);
  await s.timers.advance(500);
  assert.deepEqual(s.log, ['online', 'online', 'B43', 'A42']);
  assert.equal(s.asked[2].url, 'rest/events?since=43');
  s.asked[2].resolve([]);  // the server's time-out: nothing new, same ID
  await s.timers.advance(500);
  assert.equal(s.asked[3].url, 'rest/events?since=43');
});

test('a failure goes offline, then starts over with "limit" 1 after 1 s', async () => {
  const s = setup();
  s.ev.start();
  s.asked[0].resolve([{id: 7, type: 'X'}]);
  await s.timers.advance(500);
  s.asked[1].reject(new Error('down'));
  await s.timers.advance(999);
  assert.deepEqual(s.log, ['online', 'offline']);
  assert.equal(s.asked.length, 2);
  await s.timers.advance(1);
  assert.equal(s.asked[2].url, 'rest/events?limit=1');
  // Back: the first answer after the spell is again not dispatched.
  s.asked[2].resolve([{id: 9, type: 'Missed'}]);
  await s.timers.advance(500);
  assert.deepEqual(s.log, ['online', 'offline', 'online']);
  assert.equal(s.asked[3].url, 'rest/events?since=9');
});

test('one poll at a time', async () => {
  const s = setup();
  s.ev.start();
  s.ev.poll();
  s.ev.poll();
  assert.equal(s.asked.length, 1);
  s.asked[0].resolve([]);
  await s.timers.advance(500);
  s.ev.poll();
  await s.timers.advance(5000);
  assert.equal(s.maxInFlight(), 1);
  assert.equal(s.asked.length, 2);
});

test('a poll sent before fence() is answered as not fresh; the next one is fresh again', async () => {
  const s = setup();
  s.ev.start();
  s.asked[0].resolve([{id: 1, type: 'A'}]);
  await s.timers.advance(500);
  assert.equal(s.asked.length, 2);
  s.ev.fence();  // the daemon restarts while poll 2 is out
  s.asked[1].resolve([{id: 2, type: 'B'}]);
  await s.timers.advance(500);
  s.asked[2].resolve([]);
  await s.timers.advance(0);
  assert.deepEqual(s.log, ['online', 'online(sent before the fence)', 'B2', 'online']);
  // A fence with no poll out touches only later answers of polls sent before it.
  s.ev.fence();
  await s.timers.advance(500);
  s.asked[3].resolve([]);
  await s.timers.advance(0);
  assert.equal(s.log.at(-1), 'online');
});
