'use strict';
// A folder's list dialogs against the fixture: needed files (pages, bring to front, download
// progress, a finished file), failed files, peers, and restoring versions.

const assert = require('node:assert/strict');
const {posted, recordPosts, until} = require('./pagetools');

const PEER = 'AAAQEAY-EAUDAOB-CAJBIFQ-YDIOB4B-IBCEQTC-QKRMFYX-YDENBWH-A5DYPQG';
const PEER2 = '7777777-777777N-7777777-777777N-7777777-777777N-7777777-77777Q4';
const PEER3 = 'MFZWI3D-BONSGYC-YLTMRWG-C43ENR5-QXGZDMM-FZWI3DP-BONSGYY-LTMRWAD';
const PEER4 = 'P56IOI7-MZJNU2Y-IQGDREY-DM2MGTI-MGL3BXN-PQ6W5BM-TBBZ4TJ-XZWICQ2';

const texts = (page, sel) => page.locator(sel).allInnerTexts();

// Waits until fn's value equals want (deeply); the last value is in the error.
async function untilEqual(what, fn, want, ms) {
  let last;
  await until(what, async () => {
    last = await fn();
    return JSON.stringify(last) === JSON.stringify(want);
  }, ms).catch((e) => {
    throw new Error(`${e.message}; last: ${JSON.stringify(last)}`);
  });
}

// The requests the page made to a REST path, as URLs.
const asked = (t, method, p) => t.requests
  .filter((r) => r.method === method && new URL(r.url).pathname === p).map((r) => new URL(r.url));

// The fixture's configuration: its own device, peers, and one folder "docs" shared with them.
async function configure(fx, peers = []) {
  const dir = (await fx.send({op: 'mkdir', path: 'Docs'})).path;
  const cfg = (await fx.rest('GET', '/rest/system/config')).json;
  const own = cfg.devices[0];
  cfg.devices = [own, ...peers.map((p) => ({...own, deviceID: p.id, name: p.name, addresses: ['dynamic']}))];
  cfg.folders = [{id: 'docs', label: 'Docs', path: dir, type: 'sendreceive', paused: false,
    devices: [own, ...peers.filter((p) => p.shares !== false)].map((d) => ({deviceID: d.deviceID || d.id})),
    rescanIntervalS: 3600, fsWatcherEnabled: true, fsWatcherDelayS: 10}];
  const res = await fx.rest('POST', '/rest/system/config', cfg);
  assert.equal(res.status, 200, res.text);
}

// Loads the page and opens the folder's details.
async function load(t, fx) {
  await fx.event('DeviceRejected', {device: PEER4, name: 'ping', address: '127.0.0.1:1'});
  await t.page.goto(fx.url);
  await until('the first event answer', () => t.requests.some((r) => r.url.includes('rest/events?since=')));
  await t.page.locator('[data-test=folder-name]').click();
  await t.page.locator('[data-test=folder-details]').waitFor();
}

const entry = (name, extra = {}) => ({name, type: 'file', size: 1024, modified: 1765800000, ...extra});
const two = (i) => String(i).padStart(2, '0');

module.exports = [
  {
    name: 'needed files: pages of 10, 25 and 50; bring to front replaces the page; progress bars; a finished file re-reads',
    fn: async (t) => {
      const fx = await t.fixture();
      await configure(fx);
      const queued = Array.from({length: 30}, (_, i) => entry('q' + two(i + 1)));
      const rest = [entry('gone', {type: 'directory', deleted: true}), entry('old.txt', {deleted: true}),
        entry('newdir', {type: 'directory'}), ...Array.from({length: 26}, (_, i) => entry('r' + two(i + 4)))];
      await fx.folder('docs', {state: 'syncing', need: {files: 60, bytes: 61440},
        needFiles: {progress: [entry('big.iso')], queued, rest}});
      const posts = recordPosts(t.page);
      await load(t, fx);
      const page = t.page;
      const names = () => texts(page, '[data-test=needed-name]');
      const needAsked = () => asked(t, 'GET', '/rest/db/need');
      const lastAsked = () => {
        const q = needAsked().at(-1).searchParams;
        return [q.get('folder'), q.get('page'), q.get('perpage')];
      };

      // Opened from the out-of-sync count: page 1 of 10 in pulling order.
      await page.click('[data-test=need-count]');
      await untilEqual('page 1', names, ['big.iso', ...queued.slice(0, 9).map((e) => e.name)]);
      assert.deepEqual(lastAsked(), ['docs', '1', '10']);
      assert.deepEqual(await page.locator('[data-test=needed-row]').evaluateAll((rows) =>
        rows.slice(0, 2).map((r) => r.dataset.state)), ['progress', 'queued']);
      // 60 items: six pages.
      assert.deepEqual(await texts(page, '[data-test=pager-page]'), ['1', '2', '3', '4', '5', '6']);
      await page.locator('[data-test=pager-page]', {hasText: '3'}).click();
      await untilEqual('page 3', names, queued.slice(19, 29).map((e) => e.name));
      assert.deepEqual(lastAsked(), ['docs', '3', '10']);

      // 25 a page starts again at page 1; page 2 holds the other actions.
      await page.selectOption('[data-test=pager-size]', '25');
      await untilEqual('25 a page', async () => (await names()).length, 25);
      assert.deepEqual(lastAsked(), ['docs', '1', '25']);
      assert.deepEqual(await texts(page, '[data-test=pager-page]'), ['1', '2', '3']);
      await page.click('[data-test=pager-next]');
      await untilEqual('page 2 of 25', async () => (await names())[0], 'q25');
      assert.deepEqual(lastAsked(), ['docs', '2', '25']);
      const actions = await page.locator('[data-test=needed-row]').evaluateAll((rows) => rows.map((r) => [
        r.querySelector('[data-test=needed-name]').textContent,
        r.querySelector('[data-test=needed-action]').textContent]));
      assert.deepEqual(actions.slice(5, 9), [['q30', '下载'], ['gone', '删除目录'], ['old.txt', '删除'],
        ['newdir', '更新']]);
      // Only queued files can move to the front.
      assert.equal(await page.locator('[data-test=needed-prio]').count(), 6);

      await page.selectOption('[data-test=pager-size]', '50');
      await untilEqual('50 a page', async () => (await names()).length, 50);
      assert.deepEqual(lastAsked(), ['docs', '1', '50']);
      await page.locator('[data-test=pager-page]', {hasText: '2'}).click();
      await untilEqual('page 2 of 50', names, rest.slice(19).map((e) => e.name));

      // Back to 10 a page; q05 moves to the front, and the answer is the page shown.
      await page.selectOption('[data-test=pager-size]', '10');
      await untilEqual('10 a page', async () => (await names()).length, 10);
      const before = needAsked().length;
      await page.locator('[data-test=needed-row]', {hasText: 'q05'}).locator('[data-test=needed-prio]').click();
      await untilEqual('the moved page', names, ['big.iso', 'q05', 'q01', 'q02', 'q03', 'q04', 'q06', 'q07',
        'q08', 'q09']);
      assert.deepEqual(posted(posts, '/rest/db/prio').map((p) => p.params),
        [{folder: 'docs', file: 'q05', page: '1', perpage: '10'}]);
      assert.equal(needAsked().length, before, 'the page was read again instead of taken from the answer');

      // "DownloadProgress" draws the bars of the file being pulled.
      await fx.event('DownloadProgress', {docs: {'big.iso': {total: 200, reused: 40, copiedFromOrigin: 20,
        copiedFromElsewhere: 0, pulled: 60, pulling: 10, bytesTotal: 204800, bytesDone: 122880}}});
      const widths = () => page.locator('[data-test=needed-progress] .progress').evaluateAll((parts) =>
        parts.map((p) => [p.dataset.test, p.style.width]));
      await untilEqual('the bars', widths, [['progress-reused', '20%'], ['progress-copiedFromOrigin', '10%'],
        ['progress-copiedFromElsewhere', '0%'], ['progress-pulled', '30%'], ['progress-pulling', '5%']]);
      assert.equal(await page.locator('[data-test=needed-progress]').count(), 1);
      await t.screenshot('folder-needed');
      await fx.event('DownloadProgress', {docs: {'big.iso': {total: 200, reused: 40, copiedFromOrigin: 20,
        copiedFromElsewhere: 0, pulled: 120, pulling: 10}}});
      await untilEqual('the bars moved', async () => (await widths())[3], ['progress-pulled', '60%']);

      // The file finishes: it leaves the progress, and the list is read again.
      const read = needAsked().length;
      const moved = [queued[4], ...queued.filter((e) => e.name !== 'q05')];
      await fx.folder('docs', {needFiles: {progress: [], queued: moved, rest}});
      await fx.event('DownloadProgress', {});
      await untilEqual('the list read again', async () => (await names())[0], 'q05');
      assert.deepEqual(lastAsked(), ['docs', '1', '10']);
      assert.equal(needAsked().length, read + 1);
      assert.equal(await page.locator('[data-test=needed-progress]').count(), 0);
    },
  },
  {
    name: 'failed files: the error after the last colon, the whole text on hover, in pages',
    fn: async (t) => {
      const fx = await t.fixture();
      await configure(fx);
      const errors = Array.from({length: 22}, (_, i) =>
        ({path: `dir/f${two(i + 1)}`, error: `pull: open dir/f${two(i + 1)}: <b>permission</b> denied`}));
      errors.push({path: 'z <i>y</i>', error: 'no colon <i>here</i>'});
      await fx.folder('docs', {state: 'idle', pullErrors: errors});
      await load(t, fx);
      const page = t.page;
      const rows = () => page.locator('[data-test=failed-row]').evaluateAll((list) => list.map((r) => [
        r.querySelector('[data-test=failed-path]').textContent,
        r.querySelector('[data-test=failed-error]').textContent,
        r.querySelector('[data-test=failed-error]').title]));
      const lastAsked = () => {
        const q = asked(t, 'GET', '/rest/folder/pullerrors').at(-1).searchParams;
        return [q.get('folder'), q.get('page'), q.get('perpage')];
      };

      // Opened from the failed count of the details.
      await page.click('[data-test=pull-errors]');
      await untilEqual('page 1', async () => (await rows()).length, 10);
      assert.deepEqual(lastAsked(), ['docs', '1', '10']);
      assert.deepEqual((await rows())[0], ['dir/f01', '<b>permission</b> denied', errors[0].error]);
      assert.deepEqual(await texts(page, '[data-test=pager-page]'), ['1', '2', '3']);
      await t.screenshot('folder-failed');
      await page.locator('[data-test=pager-page]', {hasText: '3'}).click();
      await untilEqual('page 3', async () => (await rows()).map((r) => r[0]), ['dir/f21', 'dir/f22', 'z <i>y</i>']);
      assert.deepEqual(lastAsked(), ['docs', '3', '10']);
      assert.deepEqual((await rows())[2], ['z <i>y</i>', 'no colon <i>here</i>', 'no colon <i>here</i>']);

      await page.selectOption('[data-test=pager-size]', '25');
      await untilEqual('one page of 25', async () => (await rows()).length, 23);
      assert.deepEqual(lastAsked(), ['docs', '1', '25']);
      assert.equal(await page.locator('[data-test=pager-page]').count(), 0);

      // A list the server cannot give shows its text.
      await fx.folder('docs', {pullErrorsFailure: 'folder is <b>paused</b>'});
      await page.selectOption('[data-test=pager-size]', '10');
      await untilEqual('the failure', () => texts(page, '[data-test=failed-failed]'),
        ['无法读取列表。 folder is <b>paused</b>']);
    },
  },
  {
    name: 'peers: connected devices sharing the folder with completion, rates, address, place and version',
    fn: async (t) => {
      const fx = await t.fixture();
      await configure(fx, [{id: PEER, name: 'alpha'}, {id: PEER2, name: 'beta'}, {id: PEER3, name: 'gamma'},
        {id: PEER4, name: 'delta', shares: false}]);
      const conn = (address, clientVersion, inBytesTotal) =>
        ({connected: true, address, type: 'tcp-client', clientVersion, inBytesTotal, outBytesTotal: 0});
      // The connections answer; each line replaces the one before.
      const connections = (received) => fx.send({op: 'connections', value: {connections: {
        [PEER]: conn('203.0.113.9:22000', 'v1.2.3 <b>x</b>', received),
        [PEER2]: conn('192.168.1.9:22000', 'v1.0.0', 0),
        [PEER4]: conn('198.51.100.1:22000', 'v9', 0)}}});
      await connections(1000);
      await fx.send({op: 'lookup', ip: '203.0.113.9', answer: {country: '中国', province: '浙江', city: '<i>杭州</i>'}});
      await fx.folder('docs', {state: 'idle', completion: {[PEER]: {completion: 40.7, needBytes: 60, globalBytes: 100}}});
      await load(t, fx);
      const page = t.page;
      await page.click('[data-test=folder-peers]');
      const rows = () => page.locator('[data-test=peer-row]').evaluateAll((list) => list.map((r) => [
        r.querySelector('[data-test=peer-name]').textContent,
        r.querySelector('[data-test=peer-completion]').textContent,
        r.querySelector('[data-test=peer-address]').textContent,
        r.querySelector('[data-test=peer-location]').textContent,
        r.querySelector('[data-test=peer-version]').textContent]));
      await untilEqual('the peers', rows, [
        ['alpha', '40%', '203.0.113.9:22000', '浙江 <i>杭州</i>', 'v1.2.3 <b>x</b>'],
        ['beta', '100%', '192.168.1.9:22000', '局域网', 'v1.0.0'],
      ]);
      const completions = asked(t, 'GET', '/rest/db/completion').map((u) => u.searchParams.get('device'));
      assert.ok(!completions.includes(PEER4) && !completions.includes(PEER3), completions.join());
      // The rates are the page's rates of each device: a counter that grows between two
      // samples gives one a receive rate for a while.
      await connections(4000000);
      const rates = () => page.evaluate(() => {
        const shown = {};
        for (const r of document.querySelectorAll('[data-test=peer-row]')) {
          shown[r.dataset.device] = [r.querySelector('[data-test=peer-in]').textContent,
            r.querySelector('[data-test=peer-out]').textContent];
        }
        const list = [...document.querySelectorAll('[data-test=devices] [data-test=device-rates]')]
          .map((e) => e.textContent);
        return {shown, list};
      });
      let last;
      await until('a receive rate', async () => {
        last = await rates();
        return /^[1-9][\d.]* [KM]iB\/s$/.test(last.shown[PEER][0]);
      }, 15000).catch((e) => {
        throw new Error(`${e.message}; last: ${JSON.stringify(last)}`);
      });
      assert.ok(last.list.includes(`↓${last.shown[PEER][0]} ↑${last.shown[PEER][1]}`), JSON.stringify(last));
      assert.equal(last.shown[PEER2][0], '0 B/s');
      await t.screenshot('folder-peers');
    },
  },
  {
    name: 'versions: tree, name and time filters, newest per directory, restore with per-path errors, an empty answer closes',
    fn: async (t) => {
      const fx = await t.fixture();
      await configure(fx);
      // Today (at 00:00:30 local, so whatever the hour) and three years ago; nanoseconds a Date would drop.
      const now = new Date();
      const local = (d, s) => new Date(d.getFullYear(), d.getMonth(), d.getDate(), 0, 0, s)
        .toISOString().replace('.000Z', `.${String(s).padStart(3, '0')}456789Z`);
      const old = new Date(now.getFullYear() - 3, 5, 15);
      const today = (s) => local(now, s);
      const before = (s) => local(old, s);
      const ver = (versionTime) => ({versionTime, modTime: versionTime, size: 2048});
      const C = 'docs/deep/c <i>x.txt';
      await fx.folder('docs', {state: 'idle', versions: {
        'a.txt': [ver(before(1)), ver(today(31))],
        'docs/b.txt': [ver(today(32)), ver(before(2))],
        [C]: [ver(before(3))],
        'other/d.txt': [ver(today(34))],
      }});
      // The times as the server sends them, which the page must post back unchanged.
      const sent = (await fx.rest('GET', '/rest/folder/versions?folder=docs')).json;
      const time = (p, i) => sent[p].map((v) => v.versionTime).sort()[i];  // 0 oldest, 1 newest
      assert.match(time('a.txt', 0), /\.\d{9}/);
      const posts = recordPosts(t.page);
      await load(t, fx);
      const page = t.page;
      const tree = () => page.locator('[data-test=versions-tree] [data-path]').evaluateAll((rows) =>
        rows.map((r) => r.dataset.path));
      const files = async () => (await tree()).filter((p) => p.includes('.txt'));
      const choices = () => page.locator('[data-test=version-file]').evaluateAll((rows) =>
        Object.fromEntries(rows.map((r) => [r.dataset.path, r.querySelector('select').value])));

      await page.click('[data-test=folder-versions]');
      await untilEqual('the tree', tree, ['a.txt', 'docs', 'docs/b.txt', 'docs/deep', C, 'other', 'other/d.txt']);
      assert.equal(await page.locator(`[data-test=version-file][data-path="${C}"] [data-test=version-name]`)
        .innerText(), 'c <i>x.txt');
      // The versions span three years: every preset overlaps them.
      const presets = () => page.locator('[data-test=date-range] .btn').evaluateAll((b) => b.map((x) => x.dataset.test));
      assert.deepEqual(await presets(), ['range-allTime', 'range-today', 'range-yesterday', 'range-last7Days',
        'range-last30Days', 'range-thisMonth', 'range-lastMonth']);

      // Filters: by name, by a preset, by two days of our own.
      await page.fill('[data-test=versions-filter]', 'DOCS/');
      await untilEqual('the name filter', files, ['docs/b.txt', C]);
      await page.fill('[data-test=versions-filter]', '');
      await page.click('[data-test=range-today]');
      await untilEqual('today', files, ['a.txt', 'docs/b.txt', 'other/d.txt']);
      const day = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
      await page.fill('[data-test=range-to]', day(old));
      await untilEqual('up to the old day', files, ['a.txt', 'docs/b.txt', C]);
      await page.fill('[data-test=range-from]', day(now));
      await page.fill('[data-test=range-to]', '');
      await untilEqual('from today', files, ['a.txt', 'docs/b.txt', 'other/d.txt']);
      await page.click('[data-test=range-allTime]');
      await untilEqual('all', files, ['a.txt', 'docs/b.txt', C, 'other/d.txt']);

      // A directory's newest, then its oldest; one file by hand; the root's none clears.
      const dir = page.locator('[data-test=version-dir][data-path=docs]');
      await dir.locator('[data-test=dir-newest]').click();
      await untilEqual('newest below docs', choices, {'a.txt': '', 'docs/b.txt': time('docs/b.txt', 1),
        [C]: time(C, 0), 'other/d.txt': ''});
      await dir.locator('[data-test=dir-oldest]').click();
      await page.locator('[data-test=version-file][data-path="a.txt"] select').selectOption(time('a.txt', 0));
      await untilEqual('the choice', choices, {'a.txt': time('a.txt', 0), 'docs/b.txt': time('docs/b.txt', 0),
        [C]: time(C, 0), 'other/d.txt': ''});
      // A collapsed directory hides its files but keeps their choice.
      await page.locator('[data-test=version-dir][data-path="docs/deep"] [data-test=version-dir-toggle]').click();
      await untilEqual('collapsed', tree, ['a.txt', 'docs', 'docs/b.txt', 'docs/deep', 'other', 'other/d.txt']);
      assert.equal(await page.locator('[data-test=versions-count]').innerText(), '要恢复的文件： 3');
      await t.screenshot('folder-versions');

      // One path fails: its error shows as text; the others went through.
      await fx.folder('docs', {restoreErrors: {'docs/b.txt': 'open <b>docs/b.txt</b>: disk full'}});
      await page.click('[data-test=versions-restore]');
      await until('the error', () => page.locator('[data-test=versions-error]').count());
      assert.deepEqual(await texts(page, '[data-test=versions-error]'), ['docs/b.txt: open <b>docs/b.txt</b>: disk full']);
      const restores = posted(posts, '/rest/folder/versions');
      assert.deepEqual(restores.map((p) => p.params), [{folder: 'docs'}]);
      assert.deepEqual(JSON.parse(restores[0].body), {'a.txt': time('a.txt', 0), 'docs/b.txt': time('docs/b.txt', 0),
        [C]: time(C, 0)});
      await t.screenshot('folder-versions-errors');

      // Again: only the failed path is posted; an empty answer closes the dialog.
      await fx.folder('docs', {restoreErrors: {}});
      await page.click('[data-test=versions-restore]');
      await page.locator('[data-test=versions-dialog]').waitFor({state: 'detached'});
      assert.deepEqual(JSON.parse(posted(posts, '/rest/folder/versions')[1].body), {'docs/b.txt': time('docs/b.txt', 0)});

      // Versions of today only: no preset for yesterday or last month.
      await fx.folder('docs', {versions: {'a.txt': [ver(today(31))]}});
      await page.click('[data-test=folder-versions]');
      await untilEqual('the new tree', tree, ['a.txt']);
      assert.deepEqual(await presets(), ['range-allTime', 'range-today', 'range-last7Days', 'range-last30Days',
        'range-thisMonth']);
    },
  },
];
