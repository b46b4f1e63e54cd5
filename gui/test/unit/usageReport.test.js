const test = require('node:test');
const assert = require('node:assert/strict');
const ur = require('../../default/tarnwick/core/usageReport.js');

const H = 3600 * 1000;
const MAX = 3;

const ASK_CASES = [
  // [name, urAccepted, urSeen, hours since the first visit, want]
  ['older version accepted, newest not seen', 2, 2, 0, true],
  ['older version accepted, newest seen', 2, 3, 0, false],
  ['never answered, just arrived', 0, 0, 0, false],
  ['never answered, 3.9 hours later', 0, 0, 3.9, false],
  ['never answered, 4 hours later', 0, 0, 4, true],
  ['refused', -1, 3, 100, false],
  ['refused, newest not seen', -1, 0, 100, false],
  ['accepted at the newest', 3, 2, 100, false],
];
for (const [name, acc, seen, hours, want] of ASK_CASES) {
  test('question: ' + name, () => {
    const now = 1e12;
    const got = ur.shouldAsk({urAccepted: acc, urSeen: seen}, MAX, now - hours * H, now);
    assert.equal(got, want);
  });
}

const ANSWER_CASES = [
  // [answer, urAccepted before, want urAccepted, want urSeen]
  ['accepted', 0, 3, 3],
  ['accepted', 2, 3, 3],
  ['declined', 0, -1, 3],
  ['declined', 2, 2, 3],
];
for (const [answer, before, wantAcc, wantSeen] of ANSWER_CASES) {
  test(`${answer} with urAccepted ${before}`, () => {
    const options = {urAccepted: before, urSeen: 1, relaysEnabled: true};
    const got = ur[answer](options, MAX);
    assert.deepEqual(got, {urAccepted: wantAcc, urSeen: wantSeen, relaysEnabled: true});
    assert.equal(ur.shouldAsk(got, MAX, 0, 100 * H), false);
    assert.equal(options.urAccepted, before);
  });
}

function fakeDocument(cookie) {
  const doc = {cookie: cookie || '', writes: []};
  const jar = ur.cookieJar({
    get cookie() { return doc.cookie; },
    set cookie(v) { doc.writes.push(v); doc.cookie = v.split(';')[0]; },
  });
  return {doc, jar};
}

test('the first visit is stored for 30 days and read back later', () => {
  const {doc, jar} = fakeDocument('lang=zh-CN');
  assert.equal(ur.firstVisit(jar, 5000), 5000);
  assert.deepEqual(doc.writes, ['firstVisit=5000; max-age=2592000; path=/; SameSite=Strict']);
  assert.equal(ur.firstVisit(jar, 9000), 5000);
  assert.equal(doc.writes.length, 1);
});

test('a damaged first-visit cookie starts again at now', () => {
  const {jar} = fakeDocument('a=1; firstVisit=junk');
  assert.equal(ur.firstVisit(jar, 7000), 7000);
});
