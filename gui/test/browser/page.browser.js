'use strict';
// The page's reading side against the fixture and the real program: loading,
// hostile texts, live events, offline spells, reloads, history and failures.

const assert = require('node:assert/strict');
const {until} = require('./pagetools');

const PEER = 'AAAQEAY-EAUDAOB-CAJBIFQ-YDIOB4B-IBCEQTC-QKRMFYX-YDENBWH-A5DYPQG';
const PEER2 = '7777777-777777N-7777777-777777N-7777777-777777N-7777777-77777Q4';
// A folder ID as a secret folder has it: the read-write secret itself.
const SECRET = 'TWRWSECRETq8Zk3Vb7Xn2Lm5Pd9Rf4Tg6Hj1Kw0Ys8Uc3Ea7Ob2Ni5Mv';
// What markup would set, were a text rendered as HTML.
const HOSTILE = (what) => `<img src="x" onerror="window.__marker='${what}'"><b>${what}</b>`;

const text = (page, sel) => page.locator(sel).first().innerText();

async function untilText(page, sel, want, ms) {
  let last = '';
  await until(`${sel} to show ${want}`, async () => {
    const n = await page.locator(sel).count();
    last = n ? await page.locator(sel).first().innerText() : '(none)';
    return want instanceof RegExp ? want.test(last) : last === want;
  }, ms).catch((e) => {
    throw new Error(`${e.message}; last: ${JSON.stringify(last)}`);
  });
}

// The configuration of the fixture: its own device plus peers and folders.
async function configure(fx, {folders = [], devices = []}) {
  const cfg = (await fx.rest('GET', '/rest/system/config')).json;
  const own = cfg.devices[0];
  cfg.devices = [own, ...devices.map((d) => ({...own, deviceID: d.id, name: d.name || '', addresses: ['dynamic']}))];
  cfg.folders = folders.map((f) => ({
    id: f.id, label: f.label || '', path: f.path, type: 'sendreceive', paused: false,
    devices: [{deviceID: own.deviceID}, ...(f.peers || []).map((p) => ({deviceID: p}))],
    rescanIntervalS: 3600, fsWatcherEnabled: true, fsWatcherDelayS: 10,
  }));
  const res = await fx.rest('POST', '/rest/system/config', cfg);
  assert.equal(res.status, 200, res.text);
  return {own: own.deviceID, cfg: (await fx.rest('GET', '/rest/system/config')).json};
}

// Loads the page and waits until the event poll got its first answer; an
// event posted first gives the poll's "limit" 1 something to answer.
async function load(t, fx, query = '', {ping = true} = {}) {
  if (ping) await fx.event('DeviceRejected', {device: PEER2, name: 'ping', address: '127.0.0.1:1'});
  await t.page.goto(fx.url + query);
  await until('the first event answer', () => t.requests.some((r) => r.url.includes('rest/events?since=')));
  await t.page.locator('[data-test=folders]').waitFor();
}

const pathsOf = (t, re) => t.requests.map((r) => new URL(r.url)).filter((u) => re.test(u.pathname))
  .map((u) => decodeURIComponent(u.pathname + u.search));

module.exports = [
  {
    name: 'loads with one request per script group and the CSRF header on every REST call',
    fn: async (t) => {
      const fx = await t.fixture();
      const home = (await fx.send({op: 'mkdir', path: 'Photos'})).path;
      await configure(fx, {devices: [{id: PEER, name: 'laptop'}],
        folders: [{id: 'photos-id', path: home, peers: [PEER]}]});
      await fx.folder('photos-id', {state: 'idle', global: {files: 3, directories: 1, bytes: 1536}});
      await load(t, fx);
      await untilText(t.page, '[data-test=folder-name]', 'Photos');
      await untilText(t.page, '[data-test=folder-state]', '最新');

      const scripts = t.requests.map((r) => new URL(r.url)).filter((u) => /\.js$/.test(u.search || u.pathname))
        .map((u) => u.pathname + (u.search ? '??' : ''));
      assert.deepEqual(scripts.sort(), ['/??', '/meta.js', '/tarnwick/core/??', '/vendor/??']);
      assert.equal(pathsOf(t, /\/views\/$/).length, 1, 'one template request');
      assert.deepEqual(t.failedRequests, []);

      const cookies = await t.context.cookies();
      const csrf = cookies.find((c) => c.name.startsWith('CSRF-Token-'));
      assert.ok(csrf, 'no CSRF cookie');
      const header = 'x-' + csrf.name.toLowerCase();
      const rest = t.requests.filter((r) => new URL(r.url).pathname.startsWith('/rest/'));
      assert.ok(rest.length > 10, 'REST calls: ' + rest.length);
      for (const r of rest) assert.equal(r.headers[header], csrf.value, r.url);
      await t.screenshot('main-page');

      await t.page.locator('[data-test=folder-name]').click();
      await untilText(t.page, '[data-test=folder-details]', /1\.50 KiB/);
      await t.screenshot('folder-details');
      await t.page.locator('[data-test=tab-support]').click();
      await t.page.locator('[data-test=support]').waitFor();
      await t.screenshot('support');
    },
  },
  {
    name: 'hostile texts show literally and the folder secret stays out of the page',
    fn: async (t) => {
      const fx = await t.fixture();
      const console = [];
      t.page.on('console', (m) => console.push(m.text()));
      const home = (await fx.send({op: 'mkdir', path: 'Work'})).path;
      await configure(fx, {devices: [{id: PEER, name: HOSTILE('device')}],
        folders: [{id: SECRET, label: HOSTILE('label'), path: home, peers: [PEER]}]});
      await fx.folder(SECRET, {state: 'error', stateError: HOSTILE('error')});
      await fx.send({op: 'warning', message: HOSTILE('warning')});
      await fx.send({op: 'lookup', ip: '203.0.113.5', answer: {country: '日本', province: '', city: HOSTILE('city')}});
      await fx.send({op: 'connections', value: {connections: {[PEER]: {connected: true,
        address: '203.0.113.5:22000', type: 'tcp-client', clientVersion: 'v1', inBytesTotal: 0, outBytesTotal: 0}}}});
      await fx.event('LocalChangeDetected', {folder: SECRET, folderID: SECRET, label: '', action: 'added',
        type: 'file', path: HOSTILE('path'), modifiedBy: 'AAAAAAA'});
      await load(t, fx);

      await untilText(t.page, '[data-test=folder-name]', HOSTILE('label'));
      await untilText(t.page, '[data-test=folder-state]', '已停止');
      await t.page.locator('[data-test=folder-state]').hover();
      await untilText(t.page, '.tooltip-inner', HOSTILE('error'));
      await t.page.locator('[data-test=folder-name]').click();
      await untilText(t.page, '[data-test=folder-error]', HOSTILE('error'));
      await untilText(t.page, '[data-test=warnings]', new RegExp(HOSTILE('warning').replace(/[\\^$.*+?()[\]{}|]/g, '\\$&')));
      await untilText(t.page, '[data-test=devices] [data-test=device-name]', HOSTILE('device'));
      await t.page.locator('[data-test=devices] [data-test=device-name]').click();
      await untilText(t.page, '[data-test=device-location]', `日本 ${HOSTILE('city')}`);
      await t.page.locator('[data-test=tab-history]').click();
      await untilText(t.page, '[data-test=history-path]', HOSTILE('path'));

      assert.equal(await t.page.evaluate(() => window.__marker), undefined);
      assert.equal(await t.page.locator('#app b, #app img[src="x"]').count(), 0, 'markup from data was rendered');
      // The folder's ID is its read-write secret: nowhere the page keeps or shows things.
      const kept = await t.page.evaluate(() => JSON.stringify({
        html: document.documentElement.outerHTML, title: document.title, url: location.href,
        local: Object.entries(localStorage), session: Object.entries(sessionStorage), cookie: document.cookie,
      }));
      assert.ok(!kept.includes(SECRET), 'the secret is in the page');
      assert.ok(!console.join('\n').includes(SECRET), 'the secret is in the console');
    },
  },
  {
    name: 'events after the first answer update the page',
    fn: async (t) => {
      const fx = await t.fixture();
      const home = (await fx.send({op: 'mkdir', path: 'Music'})).path;
      const {cfg} = await configure(fx, {devices: [{id: PEER, name: 'desk'}],
        folders: [{id: 'music', label: 'Music', path: home, peers: [PEER]}]});
      await fx.folder('music', {state: 'idle'});
      await fx.send({op: 'connections', value: {connections: {[PEER]: {connected: true, address: '192.168.1.9:22000',
        type: 'tcp-client', clientVersion: 'v1', inBytesTotal: 5000000, outBytesTotal: 7000000}}}});
      // Before the page loads: the first answer only tells the newest ID.
      await fx.event('StateChanged', {folder: 'music', from: 'idle', to: 'syncing'});
      // Every state the folder row ever shows.
      await t.page.addInitScript(() => {
        window.__states = [];
        new MutationObserver(() => {
          for (const e of document.querySelectorAll('[data-test=folder-state]')) {
            if (window.__states.at(-1) !== e.textContent) window.__states.push(e.textContent);
          }
        }).observe(document, {subtree: true, childList: true, characterData: true});
      });
      await load(t, fx, '', {ping: false});
      await untilText(t.page, '[data-test=folder-state]', '最新');
      const seen = await t.page.evaluate(() => window.__states);
      assert.ok(!seen.includes('正在同步'), 'the event before load was dispatched: ' + seen);

      await fx.event('StateChanged', {folder: 'music', from: 'idle', to: 'scanning'});
      await untilText(t.page, '[data-test=folder-state]', '正在扫描');
      await fx.event('FolderScanProgress', {folder: 'music', current: 50, total: 200, rate: 10});
      await untilText(t.page, '[data-test=scan-progress]', '25%');
      await fx.event('FolderSummary', {folder: 'music', summary: {state: 'idle', globalBytes: 3 * 1048576,
        globalFiles: 9, needFiles: 2, needBytes: 100}});
      await untilText(t.page, '[data-test=folder-state]', '未同步');
      await untilText(t.page, '[data-test=folders] tbody tr', /3\.00 MiB/);
      await fx.event('FolderErrors', {folder: 'music', errors: [{path: 'a', error: 'x'}, {path: 'b', error: 'y'}]});
      await t.page.locator('[data-test=folder-name]').click();
      await untilText(t.page, '[data-test=pull-errors]', '2');
      const renamed = {...cfg, folders: cfg.folders.map((f) => ({...f, label: 'Music 2'}))};
      await fx.event('ConfigSaved', renamed);
      await untilText(t.page, '[data-test=folder-name]', 'Music 2');
      await fx.event('DeviceConnected', {id: PEER, addr: '192.168.1.9:22000', type: 'tcp-client', clientVersion: 'v2'});
      await untilText(t.page, '[data-test=device-rates]', '↓0 B/s ↑0 B/s');
      await t.page.locator('[data-test=devices] [data-test=device-name]').click();
      await untilText(t.page, '[data-test=device-location]', '局域网');
    },
  },
  {
    name: 'offline opens the dialog and the notify icon; back online closes it; a new version reloads',
    fn: async (t) => {
      const fx = await t.fixture();
      await load(t, fx);
      const icon = () => t.page.evaluate(() => document.getElementById('page-icon').getAttribute('href'));
      assert.equal(await icon(), 'assets/favicons/favicon-default.png');
      const spell = async (shot) => {
        await t.context.setOffline(true);
        await t.page.locator('[data-test=offline-dialog] .modal-content').waitFor();
        assert.equal(await icon(), 'assets/favicons/favicon-notify.png');
        if (shot) await t.screenshot('offline');
        await t.context.setOffline(false);
        await fx.event('DeviceRejected', {device: PEER});  // ends a poll held over the spell
      };
      await spell(true);
      await t.page.locator('[data-test=offline-dialog]').waitFor({state: 'detached'});
      assert.equal(await icon(), 'assets/favicons/favicon-default.png');

      await t.page.evaluate(() => (window.__before = true));
      await t.page.route('**/rest/system/version', async (route) => {
        const res = await route.fetch();
        route.fulfill({response: res, json: {...(await res.json()), longVersion: 'tarnwick v9.9.9 (new)'}});
      });
      const reloaded = t.page.waitForEvent('load');
      await spell();
      await reloaded;
      await until('the reloaded page', () => t.page.evaluate(() => window.__before === undefined));
    },
  },
  {
    name: 'a reload keeps units and "lang"; an unknown "lang" fetches nothing',
    fn: async (t) => {
      const fx = await t.fixture();
      await load(t, fx, '?lang=zh-CN');
      await t.page.locator('[data-test=units-metric]').click();
      await t.page.reload();
      await t.page.locator('[data-test=units-metric].btn-secondary').waitFor();
      await untilText(t.page, '[data-test=total-in]', '0 B/s (0 B)');
      assert.match(t.page.url(), /\?lang=zh-CN$/);
      assert.deepEqual(await t.page.evaluate(() => [localStorage.getItem('tw.lang'), localStorage.getItem('tw.units')]),
        ['zh-CN', 'metric']);

      const other = await t.context.newPage();
      await t.context.clearCookies();
      await other.evaluate(() => 0);
      const before = t.requests.length;
      await other.goto(fx.url + '?lang=..%2F..%2Fsecret');
      await other.locator('[data-test=folders]').waitFor();
      await untilText(other, '[data-test=tab-history]', '历史记录');
      const langs = t.requests.slice(before).map((r) => new URL(r.url).pathname).filter((p) => p.includes('/lang/'));
      assert.deepEqual(langs, ['/assets/lang/lang-zh-CN.json']);
    },
  },
  {
    name: 'history is newest first, asked without waiting on the server',
    fn: async (t) => {
      const fx = await t.fixture();
      const home = (await fx.send({op: 'mkdir', path: 'Docs'})).path;
      await configure(fx, {folders: [{id: 'docs', path: home}]});
      for (const p of ['first.txt', 'second.txt']) {
        await fx.event('LocalChangeDetected', {folder: 'docs', folderID: 'docs', label: '', action: 'added',
          type: 'file', path: p});
      }
      await load(t, fx);
      await t.page.locator('[data-test=tab-history]').click();
      await untilText(t.page, '[data-test=history-path]', 'second.txt');
      assert.deepEqual(await t.page.locator('[data-test=history-path]').allInnerTexts(), ['second.txt', 'first.txt']);
      await fx.event('RemoteChangeDetected', {folder: 'docs', folderID: 'docs', label: '', action: 'deleted',
        type: 'file', path: 'third.txt'});
      await fx.event('LocalIndexUpdated', {folder: 'docs', items: 1, filenames: ['third.txt'], version: 3});
      await untilText(t.page, '[data-test=history-path]', 'third.txt');
      await t.screenshot('history');
      const asked = pathsOf(t, /\/rest\/events\/disk$/);
      assert.ok(asked.length >= 2);
      for (const a of asked) assert.match(a, /[?&]timeout=0(&|$)/);
      for (const a of asked) assert.match(a, /[?&]limit=25(&|$)/);
    },
  },
  {
    name: 'expected failures stay local; others open the dialog with the server text',
    fn: async (t) => {
      const fx = await t.fixture();
      await fx.send({op: 'release', listError: 'no internet'});
      await configure(fx, {devices: [{id: PEER2, name: 'far'}]});
      await fx.send({op: 'connections', value: {connections: {[PEER2]: {connected: true,
        address: '[2001:db8::7]:22000', type: 'tcp-client', clientVersion: 'v1', inBytesTotal: 0, outBytesTotal: 0}}}});
      await load(t, fx);
      await t.page.locator('[data-test=devices] [data-test=device-name]').click();
      await untilText(t.page, '[data-test=device-address]', /^\[2001:db8::7\]:22000/);
      await until('the lookup answer', () => t.requests.some((r) => r.url.includes('svc/ip/lookup')));
      await until('the upgrade answer', () => t.requests.some((r) => r.url.includes('system/upgrade')));
      await new Promise((r) => setTimeout(r, 500));
      assert.equal(await t.page.locator('[data-test=http-error-dialog]').count(), 0);
      assert.equal(await text(t.page, '[data-test=device-location]'), '');

      await t.page.route('**/rest/system/discovery', (route) =>
        route.fulfill({status: 500, contentType: 'text/plain', body: HOSTILE('server') + '\n'}));
      await until('the dialog', async () => (await t.page.locator('[data-test=http-error-dialog]').count()) > 0, 15000);
      assert.match(await text(t.page, '[data-test=http-error-dialog] pre'), /^<img src="x"/);
      assert.equal(await t.page.evaluate(() => window.__marker), undefined);
    },
  },
  {
    name: 'the real program: the page loads cleanly and shows the own device ID',
    fn: async (t) => {
      const d = await t.daemon({monitor: false});
      await t.page.goto(d.url);
      await untilText(t.page, '[data-test=my-id]', d.id, 20000);
      await until('the first event answer', () => t.requests.some((r) => r.url.includes('rest/events?since=')));
      assert.equal(await t.page.locator('[data-test=http-error-dialog]').count(), 0);
      assert.deepEqual(t.failedRequests, []);
    },
  },
];
