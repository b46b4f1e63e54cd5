const test = require('node:test');
const assert = require('node:assert/strict');
const {choose} = require('../../default/tarnwick/core/language.js');

test('language sources in order', () => {
  const available = ['zh-CN'];
  const cases = [
    ['parameter', {param: 'zh-cn', remembered: 'xx', browser: ['de']}, 'zh-CN', true],
    ['unknown parameter: next source', {param: '../../secret', remembered: 'zh-CN'}, 'zh-CN', false],
    ['remembered', {param: null, remembered: 'zh-CN', browser: ['de']}, 'zh-CN', false],
    ['browser prefix "zh"', {browser: ['de', 'zh']}, 'zh-CN', false],
    ['browser "ZH-cn" case-blind', {browser: ['ZH-cn']}, 'zh-CN', false],
    ['browser "zh-tw" does not match', {browser: ['zh-tw'], fallback: 'xx'}, 'xx', false],
    ['nothing matches', {param: 'en', remembered: 'fr', browser: ['de']}, 'zh-CN', false],
  ];
  for (const [name, input, lang, remember] of cases) {
    assert.deepEqual(choose({available, ...input}), {lang, remember}, name);
  }
  // With two tables the order of the sources shows.
  const two = ['en', 'zh-CN'];
  assert.equal(choose({available: two, param: 'en', remembered: 'zh-CN'}).lang, 'en');
  assert.equal(choose({available: two, param: 'xx', remembered: 'en', browser: ['zh']}).lang, 'en');
  assert.equal(choose({available: two, browser: ['fr', 'zh', 'en']}).lang, 'zh-CN');
});
