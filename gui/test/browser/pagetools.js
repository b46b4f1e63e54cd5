'use strict';
// What the browser test files share about the page: waiting on a condition, the page's REST
// writes and requests, the fixture's configuration, and loading the page against a fixture.
// Not a test file: run.js runs the *.browser.js files only.

const assert = require('node:assert/strict');

// A device the fixture reports as rejected, so that the page's first event poll has an answer.
const PEER = 'AAAQEAY-EAUDAOB-CAJBIFQ-YDIOB4B-IBCEQTC-QKRMFYX-YDENBWH-A5DYPQG';

// Resolves with fn's first true value; fails after ms.
async function until(what, fn, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Every REST write the page makes, with its body as sent: {path, query (the search string),
// params (the query as an object), body}.
function recordPosts(page) {
  const posts = [];
  page.on('request', (r) => {
    if (r.method() !== 'POST') return;
    const u = new URL(r.url());
    posts.push({path: u.pathname, query: u.search, params: Object.fromEntries(u.searchParams),
      body: r.postData()});
  });
  return posts;
}

// The recorded writes to one path.
const posted = (posts, p) => posts.filter((x) => x.path === p);
// The requests the test's pages made to one path (t.requests' records).
const asked = (t, p) => t.requests.filter((r) => new URL(r.url).pathname === p);

const getConfig = async (fx) => (await fx.rest('GET', '/rest/system/config')).json;
const configFolders = async (fx) => (await getConfig(fx)).folders;

// Changes the fixture's whole configuration through the REST API.
async function setConfig(fx, change) {
  const cfg = await getConfig(fx);
  change(cfg);
  const res = await fx.rest('POST', '/rest/system/config', cfg);
  assert.equal(res.status, 200, res.text);
}

async function newSecret(fx) {
  const s = (await fx.rest('GET', '/rest/svc/folder/secret')).json;
  assert.ok(s.readWriteSecret && s.readOnlySecret, JSON.stringify(s));
  return s;
}

// Configures a secret folder with a new secret through the REST API; returns the secrets and
// the folder's id. readOnly: the folder joined with the read-only key (no read-write secret).
async function addSecretFolder(fx, label, path, {readOnly = false, extra = {}} = {}) {
  const s = await newSecret(fx);
  const id = readOnly ? s.readOnlySecret : s.readWriteSecret;
  const res = await fx.rest('POST', '/rest/config/folder', Object.assign({
    id, label, path, readWriteSecret: readOnly ? '' : s.readWriteSecret,
    readOnlySecret: s.readOnlySecret, type: readOnly ? 'receiveonly' : 'sendreceive', devices: [],
    rescanIntervalS: 3600, fsWatcherEnabled: true, fsWatcherDelayS: 10}, extra));
  assert.equal(res.status, 200, res.text);
  return Object.assign({id}, s);
}

// Loads the page (t.page from the fixture unless told otherwise) until it shows the folders and
// has asked its server for the configuration. The first event poll answers once there is an
// event; the page reads the rest after it.
async function load(t, fx, page = t.page, url = fx.url) {
  await fx.event('DeviceRejected', {device: PEER, name: 'ping', address: '127.0.0.1:1'});
  await page.goto(url);
  await page.locator('[data-test=folders]').waitFor();
  const origin = new URL(url).origin;
  await until('the configuration', () => t.requests.some((r) => {
    const u = new URL(r.url);
    return u.origin === origin && u.pathname === '/rest/system/config';
  }));
}

module.exports = {
  PEER,
  addSecretFolder,
  asked,
  configFolders,
  getConfig,
  load,
  newSecret,
  posted,
  recordPosts,
  setConfig,
  until,
};
