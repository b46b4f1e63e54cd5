const test = require('node:test');
const assert = require('node:assert/strict');
const {hostOf, classify, placeText, Locator} = require('../../default/tarnwick/core/location.js');

test('address kinds', () => {
  const cases = [
    ['127.0.0.1:22000', '127.0.0.1', 'local'],
    ['127.3.4.5:1', '127.3.4.5', 'local'],
    ['[::1]:22000', '::1', 'local'],
    ['10.1.2.3:22000', '10.1.2.3', 'lan'],
    ['172.16.0.1:22000', '172.16.0.1', 'lan'],
    ['172.31.255.1:22000', '172.31.255.1', 'lan'],
    ['172.32.0.1:22000', '172.32.0.1', 'public'],
    ['172.15.0.1:22000', '172.15.0.1', 'public'],
    ['192.168.1.1:22000', '192.168.1.1', 'lan'],
    ['192.169.1.1:22000', '192.169.1.1', 'public'],
    ['100.64.0.1:22000', '100.64.0.1', 'public'],
    ['[2001:db8::1]:22000', '2001:db8::1', 'public'],
    ['[fd12:3456::1]:22000', 'fd12:3456::1', 'lan'],
    ['[fe80::1%eth0]:22000', 'fe80::1%eth0', 'lan'],
    ['tcp://203.0.113.9:22000', '203.0.113.9', 'public'],
    ['relay://198.51.100.7:22067/?id=X', '198.51.100.7', 'public'],
    ['203.0.113.9', '203.0.113.9', 'public'],
    ['', '', ''],
    ['example.org:22000', 'example.org', ''],
  ];
  for (const [addr, host, kind] of cases) {
    assert.equal(hostOf(addr), host, addr);
    assert.equal(classify(hostOf(addr)), kind, addr);
  }
});

test('place text', () => {
  const cases = [
    [{country: '中国', province: '广东', city: '深圳'}, '广东 深圳'],
    [{country: '中国', province: '北京', city: '北京'}, '北京'],
    [{country: '日本', province: '东京都', city: '东京'}, '日本 东京都'],
    [{country: 'China', province: '', city: '上海'}, '上海'],
    [{}, ''],
    [null, ''],
  ];
  for (const [answer, want] of cases) assert.equal(placeText(answer), want, JSON.stringify(answer));
});

test('one lookup per address, none for local and LAN', async () => {
  const asked = [];
  const changed = [];
  const l = new Locator(async (host) => {
    asked.push(host);
    return {country: '中国', province: '浙江', city: '杭州'};
  }, (host) => changed.push(host));
  for (const a of ['203.0.113.9:1', '203.0.113.9:2', '10.0.0.1:1', '127.0.0.1:1', '[::1]:3']) {
    l.locate(a);
  }
  assert.equal(l.locate('203.0.113.9:3').place, '');
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(asked, ['203.0.113.9']);
  assert.deepEqual(changed, ['203.0.113.9']);
  assert.deepEqual(l.locate('203.0.113.9:9'), {kind: 'public', host: '203.0.113.9', place: '浙江 杭州'});
  // A failed lookup is not repeated either.
  const failing = new Locator(async () => {
    asked.push('fail');
    throw new Error('503');
  });
  failing.locate('198.51.100.1:1');
  failing.locate('198.51.100.1:2');
  await new Promise((r) => setImmediate(r));
  assert.equal(asked.filter((a) => a === 'fail').length, 1);
});
