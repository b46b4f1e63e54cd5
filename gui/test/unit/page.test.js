// The page's files agree with each other: the "??" lists of index.html name
// exactly the files there are, every translated key has a Chinese text, and
// no source renders markup or asks an absolute REST address.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '../../default');
const index = fs.readFileSync(path.join(root, 'index.html'), 'utf8');

// The names of a "??" list, as the browser sends it (line feeds dropped).
function listed(prefix) {
  const re = new RegExp('"' + prefix.replace(/[/.]/g, '\\$&') + '\\?\\?([^"]*)"');
  const m = re.exec(index);
  assert.ok(m, 'no list ' + prefix);
  return m[1].replace(/[\n\t\r]/g, '').split(',');
}

function walk(dir) {
  return fs.readdirSync(dir, {withFileTypes: true}).flatMap((e) =>
    e.isDirectory() ? walk(path.join(dir, e.name)) : [path.join(dir, e.name)]);
}

const sources = walk(root).filter((f) => /\.(js|html)$/.test(f));

test('the script and template lists name exactly the files', () => {
  for (const [prefix, dir, ext] of [
    ['tarnwick/core/', 'tarnwick/core', '.js'],
    ['tarnwick/core/views/', 'tarnwick/core/views', '.html'],
  ]) {
    const files = fs.readdirSync(path.join(root, dir)).filter((f) => f.endsWith(ext)).sort();
    const names = listed(prefix);
    assert.deepEqual(names, [...names].sort(), prefix + ' list is not sorted');
    assert.deepEqual(names, files, prefix);
  }
  for (const name of listed('')) assert.ok(fs.existsSync(path.join(root, name)), name);
  const vendor = fs.readFileSync(path.join(__dirname, '../../vendor.list'), 'utf8')
    .split('\n').filter((l) => l.trim() && !l.startsWith('#')).map((l) => l.trim().split(/\s+/)[1]);
  for (const name of listed('vendor/')) assert.ok(vendor.includes(name), 'vendor/' + name);
});

test('every translated key of the views has a Chinese text', () => {
  const table = JSON.parse(fs.readFileSync(path.join(root, 'assets/lang/lang-zh-CN.json'), 'utf8'));
  const keys = new Set();
  for (const f of sources) {
    const text = fs.readFileSync(f, 'utf8');
    for (const m of text.matchAll(/\$t\('((?:[^'\\]|\\.)*)'\)/g)) keys.add(m[1]);
  }
  // The names the views translate through their tables.
  const TW = {};
  globalThis.TW = TW;
  TW.core = {components: {}, directives: {}, services: {}};
  require(path.join(root, 'tarnwick/core/views.js'));
  for (const table of Object.values(TW.core.names)) for (const k of Object.values(table)) keys.add(k);
  assert.ok(keys.size > 20, 'keys found: ' + keys.size);
  const missing = [...keys].filter((k) => typeof table[k] !== 'string' || !table[k]);
  assert.deepEqual(missing, []);
});

test('no markup from data and no absolute REST address', () => {
  for (const f of sources) {
    const text = fs.readFileSync(f, 'utf8');
    const rel = path.relative(root, f);
    assert.doesNotMatch(text, /v-html/, rel);
    assert.doesNotMatch(text, /['"`]\/rest\//, rel);
    // innerHTML only where the page puts its own templates in.
    if (rel !== 'tarnwick/app.js') assert.doesNotMatch(text, /innerHTML|outerHTML|insertAdjacentHTML/, rel);
  }
});
