// Every error, verdict, action and range a dialog script hands to the views has a
// translation key, and every key has a Chinese text.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '../../default');
const table = JSON.parse(fs.readFileSync(path.join(root, 'assets/lang/lang-zh-CN.json'), 'utf8'));

const SCRIPTS = ['folderEdit', 'folderLists', 'folderPicker', 'inputChecks', 'optionsEdit',
  'settingsFile', 'versionsRestore'];

for (const name of SCRIPTS) {
  test(name + ': codes and texts', () => {
    const file = path.join(root, 'tarnwick/core', name + '.js');
    const {MESSAGES} = require(file);
    const source = fs.readFileSync(file, 'utf8');
    // The codes the script returns as errors.
    const codes = new Set();
    for (const m of source.matchAll(/\berror: '(\w+)'/g)) codes.add(m[1]);
    for (const m of source.matchAll(/return '(dirName\w+)'/g)) codes.add(m[1]);
    for (const m of source.matchAll(/\b(?:status|key): '(\w+)'/g)) codes.add(m[1]);
    // Verdicts the views never show as text.
    for (const quiet of ['short', 'checking', 'valid', 'ok', 'unchecked', 'error']) codes.delete(quiet);
    const missing = [...codes].filter((c) => !(c in MESSAGES));
    assert.deepEqual(missing, [], 'codes without a key');
    assert.ok(codes.size > 0 || name === 'folderLists');
    const untranslated = Object.values(MESSAGES).filter((k) => typeof table[k] !== 'string' || !table[k]);
    assert.deepEqual(untranslated, [], 'keys without a Chinese text');
  });
}

test('what happens to each needed entry has a key', () => {
  const {MESSAGES, neededAction} = require(path.join(root, 'tarnwick/core/folderLists.js'));
  for (const type of ['FILE', 'DIRECTORY']) {
    for (const deleted of [false, true]) assert.ok(neededAction({type, deleted}) in MESSAGES);
  }
});
