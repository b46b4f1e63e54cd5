'use strict';
// Restart and upgrade with their dialogs and banners, and the identification dialog, against
// the fixture; then a folder's life against the real program under its monitor.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {freePort} = require('./harness');
const {load, posted, recordPosts, setConfig, until} = require('./pagetools');

const shown = async (page, test) => (await page.locator(`[data-test=${test}] .modal-content`).count()) > 0;
const visible = async (page, test) => (await page.locator(`[data-test=${test}]`).count()) > 0;

// Holds the event poll back: every poll fails until the returned release() is called.
// Counts the polls that failed so.
async function holdPolls(page) {
  const held = {failed: 0};
  const handler = (route) => {
    held.failed++;
    return route.abort();
  };
  await page.route('**/rest/events?*', handler);
  held.release = () => page.unroute('**/rest/events?*', handler);
  return held;
}

// While the polls are held and the server serves again, the restarting dialog stays: it closes
// on a successful poll, not on time or on the server's return.
// since: the count of the fixture's notices before the restart was asked for.
async function restartingUntilPoll(t, fx, held, since) {
  await fx.waitNotice('serving', 15000, since);
  const failedBefore = held.failed;
  await until('a poll failing after the server is back', () => held.failed >= failedBefore + 2);
  assert.ok(await shown(t.page, 'restarting-dialog'), 'the restarting dialog stays while the poll fails');
  assert.ok(!(await shown(t.page, 'offline-dialog')), 'no offline dialog while restarting');
}

// Restart-only options change; the server's in-sync flag drops once its committers ran.
async function makeOutOfSync(fx) {
  const change = (fn) => setConfig(fx, (cfg) => fn(cfg.options));
  await change((o) => { o.localAnnounceEnabled = !o.localAnnounceEnabled; });
  await until('the server out of sync', async () =>
    !(await fx.rest('GET', '/rest/system/config/insync')).json.configInSync);
  // A second save tells the page (ConfigSaved), which reads the flag again.
  await change((o) => { o.reconnectionIntervalS += 1; });
}

// Opens the only folder's details row, unless it is open.
async function openDetails(page) {
  if ((await page.locator('[data-test=folder-details]').count()) === 0) await page.click('[data-test=folder-name]');
  await page.locator('[data-test=folder-details]').waitFor();
}

// Saves a folder's ignore lines through the page's editor, from the folder's details row.
// The one place that knows where the editor lives.
async function saveIgnoreLines(page, text) {
  await page.click('[data-test=folder-ignores]');
  const area = page.locator('[data-test=ignores-text]');
  await area.waitFor();
  await area.fill(text);
  await page.click('[data-test=ignores-save]');
  await page.locator('[data-test=folder-settings-dialog] .modal-content').waitFor({state: 'detached'});
}

module.exports = [
  {
    name: 'restart: the banner shows while not in sync; the restarting dialog stays until a poll succeeds',
    fn: async (t) => {
      const fx = await t.fixture();
      const posts = recordPosts(t.page);
      await load(t, fx);
      const page = t.page;
      await page.evaluate(() => { window.__marker = 'kept'; });
      assert.ok(!(await visible(page, 'insync-banner')), 'in sync: no banner');
      assert.ok(!(await visible(page, 'upgrade-banner')), 'nothing newer: no offer');

      await makeOutOfSync(fx);
      await page.locator('[data-test=insync-banner]').waitFor();
      await t.screenshot('restart-banner');

      // The banner's button posts one restart, without a body; the dialog opens.
      const since = fx.notices.length;
      await page.click('[data-test=insync-restart]');
      const held = await holdPolls(page);
      await page.locator('[data-test=restarting-dialog] .modal-content').waitFor();
      await t.screenshot('restart-restarting');
      assert.deepEqual(await fx.waitNotice('stopped', 10000, since), {notice: 'stopped', code: 3});
      await restartingUntilPoll(t, fx, held, since);

      await held.release();
      await page.locator('[data-test=restarting-dialog] .modal-content').waitFor({state: 'detached', timeout: 15000});
      assert.ok(!(await shown(page, 'offline-dialog')));
      assert.deepEqual(posted(posts, '/rest/system/restart').map((p) => [p.query, p.body]), [['', null]]);
      assert.equal(posted(posts, '/rest/system/upgrade').length, 0);
      // The same version came back: no reload.
      assert.equal(await page.evaluate(() => window.__marker), 'kept');
    },
  },
  {
    name: 'upgrade: a major version asks first, then the upgrading and restarting dialogs; a new version reloads',
    fn: async (t) => {
      const fx = await t.fixture();
      await fx.send({op: 'release', latest: 'v99.0.0'});
      const before = (await fx.rest('GET', '/rest/system/version')).json;
      const info = (await fx.rest('GET', '/rest/system/upgrade')).json;
      assert.deepEqual([info.latest, info.majorNewer], ['v99.0.0', true]);
      const posts = recordPosts(t.page);
      await load(t, fx);
      const page = t.page;
      await page.evaluate(() => { window.__marker = 'kept'; });

      // The offer: banner and menu entry.
      await page.locator('[data-test=upgrade-banner]').waitFor();
      assert.equal(await page.locator('[data-test=upgrade-latest]').innerText(), 'v99.0.0');
      await page.click('[data-test=actions-menu]');
      assert.match(await page.locator('[data-test=action-upgrade]').innerText(), /v99\.0\.0/);
      await page.click('[data-test=actions-menu]');
      await t.screenshot('upgrade-banner');

      // A major version asks first; cancelling posts nothing.
      await page.click('[data-test=upgrade-banner-button]');
      await page.locator('[data-test=upgrade-confirm-dialog] .modal-content').waitFor();
      assert.equal(await page.locator('[data-test=upgrade-confirm-version]').innerText(), 'v99.0.0');
      await t.screenshot('upgrade-confirm');
      await page.click('[data-test=upgrade-cancel]');
      assert.ok(!(await shown(page, 'upgrade-confirm-dialog')));
      assert.equal(posted(posts, '/rest/system/upgrade').length, 0);

      // Confirmed: the upgrading dialog shows while the request is under way.
      let letGo;
      const gate = new Promise((r) => { letGo = r; });
      await page.route('**/rest/system/upgrade', async (route) => {
        if (route.request().method() === 'POST') await gate;
        return route.continue();
      });
      await page.click('[data-test=upgrade-banner-button]');
      await page.click('[data-test=upgrade-confirm]');
      await page.locator('[data-test=upgrading-dialog] .modal-content').waitFor();
      assert.ok(!(await shown(page, 'restarting-dialog')));
      await t.screenshot('upgrade-upgrading');

      // Then the restarting dialog, until a poll succeeds.
      const held = await holdPolls(page);
      const answered = page.waitForResponse((r) => r.url().endsWith('/rest/system/upgrade') &&
        r.request().method() === 'POST');
      const since = fx.notices.length;
      letGo();
      assert.equal((await answered).status(), 200);
      await page.locator('[data-test=restarting-dialog] .modal-content').waitFor();
      assert.ok(!(await shown(page, 'upgrading-dialog')));
      assert.deepEqual(await fx.waitNotice('stopped', 10000, since), {notice: 'stopped', code: 4});
      await t.screenshot('upgrade-restarting');
      await restartingUntilPoll(t, fx, held, since);
      assert.equal(await page.evaluate(() => window.__marker), 'kept');

      // Back with the new version: the page loads afresh.
      const reloaded = page.waitForEvent('load', {timeout: 20000});
      await held.release();
      await reloaded;
      await page.locator('[data-test=folders]').waitFor();
      assert.equal(await page.evaluate(() => window.__marker), undefined);
      const after = (await fx.rest('GET', '/rest/system/version')).json;
      assert.equal(after.version, 'v99.0.0');
      assert.notEqual(after.longVersion, before.longVersion);
      assert.deepEqual(posted(posts, '/rest/system/upgrade').map((p) => [p.query, p.body]), [['', null]]);
      // The new page knows the new version.
      await until('the new version shown', async () =>
        (await page.locator('dt:has-text("版本") + dd').first().innerText()) === 'v99.0.0');
    },
  },
  {
    name: 'upgrade: a minor version goes without a question; a failed install shows the server\'s text',
    fn: async (t) => {
      const fx = await t.fixture();
      const running = (await fx.rest('GET', '/rest/system/version')).json.version;
      const m = /^v(\d+)\.(\d+)\./.exec(running);
      const minor = `v${m[1]}.${Number(m[2]) + 1}.0`;
      await fx.send({op: 'release', latest: minor, installError: 'checksum <b>mismatch</b>'});
      const info = (await fx.rest('GET', '/rest/system/upgrade')).json;
      assert.deepEqual([info.newer, info.majorNewer], [true, false]);
      const posts = recordPosts(t.page);
      await load(t, fx);
      const page = t.page;
      await page.locator('[data-test=upgrade-banner]').waitFor();
      await page.click('[data-test=actions-menu]');
      await page.click('[data-test=action-upgrade]');
      await page.locator('[data-test=system-failure] .modal-content').waitFor();
      assert.equal(await page.locator('[data-test=system-failure] [data-test=failure-text]').innerText(), 'checksum <b>mismatch</b>');
      assert.equal(await page.locator('[data-test=system-failure] b').count(), 0);
      assert.equal(posted(posts, '/rest/system/upgrade').length, 1);
      assert.ok(!(await shown(page, 'upgrade-confirm-dialog')));
      assert.ok(!(await shown(page, 'restarting-dialog')));
      assert.ok(!(await shown(page, 'upgrading-dialog')));
      assert.deepEqual(fx.notices.filter((n) => n.notice === 'stopped'), []);
      await t.screenshot('upgrade-failed');
    },
  },
  {
    name: 'identification: the QR image of the own device ID loads',
    fn: async (t) => {
      const fx = await t.fixture();
      const {myID} = (await fx.rest('GET', '/rest/system/status')).json;
      await load(t, fx);
      const page = t.page;
      const qr = page.waitForResponse((r) => new URL(r.url()).pathname === '/qr/');
      await page.click('[data-test=actions-menu]');
      await page.click('[data-test=action-show-id]');
      await page.locator('[data-test=id-dialog] .modal-content').waitFor();
      assert.equal(await page.locator('[data-test=id-text]').innerText(), myID);

      const img = page.locator('[data-test=id-qr]');
      // A relative address, whose "text" is the device ID.
      const src = await img.getAttribute('src');
      assert.ok(src.startsWith('qr/?'), src);
      const u = new URL(src, fx.url);
      assert.deepEqual([u.pathname, [...u.searchParams.keys()], u.searchParams.get('text')], ['/qr/', ['text'], myID]);
      const res = await qr;
      assert.equal(res.status(), 200);
      assert.match(res.headers()['content-type'], /^image\/png/);
      await until('the image drawn', () => img.evaluate((el) => el.complete && el.naturalWidth > 0));
      await t.screenshot('identification');
      await page.click('[data-test=id-dialog] .btn-close');
      assert.ok(!(await shown(page, 'id-dialog')));
    },
  },
  {
    name: 'the real program: a folder made in the page reaches idle, keeps its ignores over a restart, and goes',
    fn: async (t) => {
      const tracker = `http://127.0.0.1:${await freePort()}/announce`;
      const d = await t.daemon({options: {trackerURL: tracker}});
      const dir = path.join(d.home, 'Notes');
      fs.mkdirSync(dir);
      fs.writeFileSync(path.join(dir, 'a.txt'), 'hello\n');
      const page = t.page;
      const posts = recordPosts(page);
      await page.goto(d.url);
      await page.locator('[data-test=folders]').waitFor();
      await until('the own ID', async () => (await page.locator('[data-test=my-id]').innerText()) === d.id, 20000);

      // A standard folder through the add menu.
      await page.click('[data-test=add-menu]');
      await page.click('[data-test=add-standard]');
      await page.locator('[data-test=add-folder-dialog] .modal-content').waitFor();
      await page.fill('[data-test=folder-label]', 'Notes');
      await page.fill('[data-test=folder-path]', dir);
      await page.click('[data-test=add-folder-save]');
      await page.locator('[data-test=secrets-dialog] .modal-content').waitFor();
      const id = JSON.parse(posted(posts, '/rest/config/folder')[0].body).id;
      await page.click('[data-test=secrets-dialog] .btn-close');

      // Idle at the server with its file scanned (a new folder is idle until its first scan
      // begins); in the page an idle folder without peers shows as unshared.
      await until('the folder scanned and idle', async () => {
        const s = (await d.rest('GET', `/rest/db/status?folder=${encodeURIComponent(id)}`)).json;
        return s?.state === 'idle' && s.localFiles === 1;
      }, 60000);
      const state = page.locator('[data-test=folder-state]');
      await until('the page showing it idle', async () =>
        /\btw-state-unshared\b/.test(await state.getAttribute('class')), 30000);
      await t.screenshot('daemon-folder-idle');

      // An ignore pattern, saved.
      await openDetails(page);
      await saveIgnoreLines(page, '*.tmp\n');
      const ignores = async () => (await d.rest('GET', `/rest/db/ignores?folder=${encodeURIComponent(id)}`)).json;
      assert.deepEqual((await ignores()).ignore, ['*.tmp']);

      // A restart from the actions menu: the monitor starts the program again, the page comes
      // back online.
      const started = async () => (await d.rest('GET', '/rest/system/status')).json.startTime;
      const firstStart = await started();
      await page.click('[data-test=actions-menu]');
      await page.click('[data-test=action-restart]');
      await page.locator('[data-test=restarting-dialog] .modal-content').waitFor();
      await page.locator('[data-test=restarting-dialog] .modal-content').waitFor({state: 'detached', timeout: 60000});
      // The page polled the new process successfully, so it answers now.
      assert.notEqual(await started(), firstStart);
      assert.ok(!(await shown(page, 'offline-dialog')));
      assert.deepEqual(posted(posts, '/rest/system/restart').map((p) => p.body), [null]);
      assert.deepEqual((await ignores()).ignore, ['*.tmp']);
      await until('the folder listed again', async () =>
        (await page.locator('[data-test=folder-name]').allInnerTexts()).join() === 'Notes', 20000);

      // Removed after the question.
      await openDetails(page);
      await page.click('[data-test=folder-remove]');
      await page.click('[data-test=remove-confirm]');
      await until('the folder gone from the page', async () =>
        (await page.locator('[data-test=folder-name]').count()) === 0, 20000);
      const cfg = (await d.rest('GET', '/rest/system/config')).json;
      assert.deepEqual(cfg.folders.map((f) => f.id), []);
      assert.ok(fs.existsSync(path.join(dir, 'a.txt')), 'the files stay on the disk');
    },
  },
];
