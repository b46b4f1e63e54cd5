'use strict';
// The options dialog's tabs (what each posts, and nothing when nothing changed), the theme
// reload, the move to HTTPS, custom discovery and the usage-report question against the
// fixture.

const assert = require('node:assert/strict');
const {PEER, getConfig, load, posted, recordPosts, setConfig, until} = require('./pagetools');

const UR_MAX = 3;

const clone = (v) => JSON.parse(JSON.stringify(v));

async function openOptions(page, tab) {
  await page.click('[data-test=options-open]');
  await page.locator('[data-test=options-dialog] .modal-content').waitFor();
  if (tab) await page.click(`[data-test=options-tab-${tab}]`);
}

const dialogGone = (page) => until('the dialog closed', async () =>
  (await page.locator('[data-test=options-dialog] .modal-content').count()) === 0);

module.exports = [
  {
    name: 'each tab posts both whole sections and the name, only when something changed',
    fn: async (t) => {
      const fx = await t.fixture();
      const page = t.page;
      const posts = recordPosts(page);
      const start = await getConfig(fx);
      const myID = (await fx.rest('GET', '/rest/system/status')).json.myID;
      const port = start.gui.address.split(':')[1];
      // A body that would move the fixture's listener is checked here and answered without
      // reaching the fixture.
      const held = [];
      await page.route('**/rest/config/options', (route) => {
        const body = JSON.parse(route.request().postData());
        if (body.gui.address === start.gui.address) return route.continue();
        held.push(body);
        return route.fulfill({status: 200, body: ''});
      });

      await load(t, fx);
      await openOptions(page);
      for (const tab of ['general', 'interface', 'advanced', 'discovery', 'support']) {
        await page.click(`[data-test=options-tab-${tab}]`);
        await page.locator(`[data-test=options-${tab}]`).waitFor();
        await t.screenshot(`options-${tab}`);
      }
      // Nothing changed: saving closes the dialog and posts nothing.
      await page.click('[data-test=options-save]');
      await dialogGone(page);
      assert.deepEqual(posts, []);

      // [name, tab, edit, change applied to the current configuration, passed on]
      const CASES = [
        ['device name', 'general', async () => page.fill('[data-test=opt-deviceName]', 'nas <b>1</b>'),
          (c) => (c.deviceName = 'nas <b>1</b>'), true],
        ['release candidates', 'general', async () => page.selectOption('[data-test=opt-upgrades]', 'candidate'),
          (c) => Object.assign(c.options, {upgradeToPreReleases: true, urAccepted: UR_MAX, urSeen: UR_MAX}), true],
        ['no upgrades', 'general', async () => page.selectOption('[data-test=opt-upgrades]', 'none'),
          (c) => (c.options.autoUpgradeIntervalH = 0), true],
        ['start browser', 'interface', async () => page.click('[data-test=opt-startBrowser]'),
          (c) => (c.options.startBrowser = !c.options.startBrowser), true],
        ['GUI port', 'interface', async () => page.fill('[data-test=opt-guiPort]', '18886'),
          (c) => (c.gui.address = '127.0.0.1:18886'), false],
        ['remote access', 'interface', async () => page.click('[data-test=opt-forbidRemote]'),
          (c) => (c.gui.address = ':' + port), false],
        ['data port and limits', 'advanced', async () => {
          await page.fill('[data-test=opt-dataPort]', '22000');
          await page.fill('[data-test=opt-maxSendKbps]', '100');
          await page.click('[data-test=opt-limitBandwidthInLan]');
        }, (c) => Object.assign(c.options, {listenAddresses: ['tcp://0.0.0.0:22000', 'relay'],
          maxSendKbps: 100, limitBandwidthInLan: true}), true],
        ['data port back to the default', 'advanced', async () => {
          // Stored sorted by the server, the list still shows as its port.
          assert.equal(await page.locator('[data-test=opt-dataPort]').inputValue(), '22000');
          await page.fill('[data-test=opt-dataPort]', '22330');
        }, (c) => (c.options.listenAddresses = ['default']), true],
      ];
      for (const [name, tab, edit, change, passedOn] of CASES) {
        // A fresh page each time, so the form comes from the stored configuration.
        await load(t, fx);
        const before = await getConfig(fx);
        const n = posts.length;
        await openOptions(page, tab);
        await edit();
        await page.click('[data-test=options-save]');
        await dialogGone(page);
        const mine = posts.slice(n);
        assert.deepEqual(mine.map((p) => p.path), ['/rest/config/options'], name);
        const body = JSON.parse(mine[0].body);
        const me = before.devices.find((d) => d.deviceID === myID);
        const want = {options: clone(before.options), gui: clone(before.gui), deviceName: me.name};
        change(want);
        assert.deepEqual(body, want, name);
        const after = await getConfig(fx);
        if (passedOn) {
          // The server keeps listen addresses sorted.
          want.options.listenAddresses.sort();
          assert.deepEqual(after.options, want.options, name);
          assert.equal(after.devices.find((d) => d.deviceID === myID).name, want.deviceName, name);
        } else {
          assert.deepEqual(held.pop(), want, name);
          assert.equal(after.gui.address, start.gui.address, name);
        }
      }
      assert.deepEqual(held, []);

      // A bad data port is refused in the dialog and nothing is posted.
      await load(t, fx);
      const n = posts.length;
      await openOptions(page, 'advanced');
      await page.fill('[data-test=opt-dataPort]', '65536');
      await page.click('[data-test=options-save]');
      assert.equal(await page.locator('[data-test=options-error]').innerText(),
        '数据端口必须为空，或为 1 到 65535 之间的数字。');
      await t.screenshot('options-error');
      assert.equal(posts.length, n);
    },
  },
  {
    name: 'the GUI password input holds the stored hash, posted back unchanged unless one is typed',
    fn: async (t) => {
      const fx = await t.fixture();
      const page = t.page;
      const posts = recordPosts(page);
      await setConfig(fx, (c) => Object.assign(c.gui, {user: 'admin', password: 'old secret'}));
      const hash = (await getConfig(fx)).gui.password;
      assert.match(hash, /^\$2[aby]\$/);
      // The service listens anew for the new settings; until then the old listener may still
      // answer, or none at all.
      await until('the GUI to ask for the password', async () =>
        (await fetch(fx.url).catch(() => undefined))?.status === 401);
      await page.setExtraHTTPHeaders({authorization: 'Basic ' + Buffer.from('admin:old secret').toString('base64')});
      await load(t, fx);

      await openOptions(page, 'interface');
      const input = page.locator('[data-test=opt-guiPassword]');
      assert.deepEqual(await input.evaluate((e) => [e.type, e.autocomplete, e.spellcheck]),
        ['password', 'off', false]);
      assert.equal(await input.inputValue(), hash);
      await page.click('[data-test=opt-startBrowser]');
      await page.click('[data-test=options-save]');
      await dialogGone(page);
      assert.equal(JSON.parse(posted(posts, '/rest/config/options')[0].body).gui.password, hash);
      assert.equal((await getConfig(fx)).gui.password, hash);

      await load(t, fx);
      await openOptions(page, 'interface');
      await input.fill('new secret');
      await page.click('[data-test=options-save]');
      await dialogGone(page);
      assert.equal(JSON.parse(posted(posts, '/rest/config/options')[1].body).gui.password, 'new secret');
      const stored = (await getConfig(fx)).gui.password;
      assert.match(stored, /^\$2[aby]\$/);
      assert.notEqual(stored, hash);
    },
  },
  {
    name: 'a new theme reloads the page',
    fn: async (t) => {
      const fx = await t.fixture();
      const page = t.page;
      const posts = recordPosts(page);
      await load(t, fx);
      await openOptions(page, 'interface');
      assert.deepEqual(await page.locator('[data-test=opt-theme] option').allInnerTexts(), ['default', 'icons']);
      await page.selectOption('[data-test=opt-theme]', 'icons');
      await page.evaluate(() => (window.beforeReload = true));
      const reloaded = page.waitForEvent('load');
      await page.click('[data-test=options-save]');
      await reloaded;
      assert.equal(await page.evaluate(() => window.beforeReload), undefined);
      assert.equal(JSON.parse(posted(posts, '/rest/config/options')[0].body).gui.theme, 'icons');
      assert.equal((await getConfig(fx)).gui.theme, 'icons');
      // The page of the new theme opens the dialog with it.
      await page.locator('[data-test=folders]').waitFor();
      await openOptions(page, 'interface');
      assert.equal(await page.locator('[data-test=opt-theme]').inputValue(), 'icons');
    },
  },
  {
    name: 'the HTTPS switch moves the page to https after 2.5 s, where it keeps working',
    fn: async (t) => {
      const fx = await t.fixture();
      const page = t.page;
      const posts = recordPosts(page);
      await load(t, fx);
      await openOptions(page, 'interface');
      await page.click('[data-test=opt-useTLS]');
      const clicked = Date.now();
      await page.click('[data-test=options-save]');
      await page.waitForURL(`https://${fx.addr}/`, {timeout: 15000});
      // The move waits for the listener: never before the delay.
      assert.ok(Date.now() - clicked >= 2500, `moved after ${Date.now() - clicked} ms`);
      assert.equal(JSON.parse(posted(posts, '/rest/config/options')[0].body).gui.useTLS, true);
      assert.equal((await getConfig(fx)).gui.useTLS, true);

      // There the page reads and writes as before.
      await page.locator('[data-test=folders]').waitFor();
      await openOptions(page, 'interface');
      assert.equal(await page.locator('[data-test=opt-useTLS]').isChecked(), true);
      await page.click('[data-test=options-tab-general]');
      await page.fill('[data-test=opt-deviceName]', 'over https');
      await page.click('[data-test=options-save]');
      await dialogGone(page);
      const last = posted(posts, '/rest/config/options').pop();
      assert.equal(JSON.parse(last.body).deviceName, 'over https');
      await until('the name stored', async () =>
        (await getConfig(fx)).devices.some((d) => d.name === 'over https'));
      await until('the name shown', async () =>
        (await page.locator('[data-test=my-name]').innerText()) === 'over https');
    },
  },
  {
    name: 'custom discovery is saved as typed and comes back; a malformed line and a bad ID are marked',
    fn: async (t) => {
      const fx = await t.fixture();
      const page = t.page;
      const posts = recordPosts(page);
      await load(t, fx);
      await openOptions(page, 'discovery');
      const box = page.locator('[data-test=discovery-text]');
      assert.equal(await box.inputValue(), '');
      const text = [
        '# 书房 <b>nas</b>',
        `${PEER} tcp://127.0.0.1:22001,tcp://[::1]:22001  `,
        '',
        'onlyoneword',
        'NOT-A-DEVICE tcp://127.0.0.1:1',
        '\tindented ' + PEER,
      ].join('\n') + '\n';
      await box.fill(text);
      const marks = async () => page.locator('[data-test=discovery-mark]').evaluateAll((els) =>
        els.map((e) => [e.dataset.line, e.dataset.status, e.innerText]));
      await until('the marks', async () => (await marks()).length === 3);
      const got = await marks();
      assert.deepEqual(got.map((m) => m.slice(0, 2)),
        [['4', 'malformed'], ['5', 'badId'], ['6', 'badId']]);
      assert.match(got[0][2], /第 4 行：每行需要一个设备 ID 和一个地址。/);
      // The server's reason, as text.
      assert.match(got[1][2], /设备 ID 无效。 "NOT-A-DEVICE": device ID invalid/);
      await t.screenshot('options-discovery-marks');

      // Saved with its marks, exactly as typed; the options are not posted.
      await page.click('[data-test=options-save]');
      await dialogGone(page);
      assert.deepEqual(posts.map((p) => p.path), ['/rest/discovery/custom']);
      assert.equal(new URLSearchParams(posts[0].body).get('custom'), text);
      assert.equal((await fx.rest('GET', '/rest/discovery/custom')).json.custom, text);

      // Opened again, the stored text and its marks come back; unchanged, nothing is posted.
      await load(t, fx);
      await openOptions(page, 'discovery');
      await until('the stored text', async () => (await box.inputValue()) === text);
      await until('the marks again', async () => (await marks()).length === 3);
      await page.click('[data-test=options-save]');
      await dialogGone(page);
      assert.equal(posts.length, 1);
    },
  },
  {
    name: 'the usage question for a newer report version, accepted',
    fn: async (t) => {
      const fx = await t.fixture();
      const page = t.page;
      const posts = recordPosts(page);
      await setConfig(fx, (c) => Object.assign(c.options, {urAccepted: 2, urSeen: 2}));
      const before = await getConfig(fx);
      await load(t, fx);
      const dialog = page.locator('[data-test=usage-question] .modal-content');
      await dialog.waitFor();
      await page.click('[data-test=usage-preview-open]');
      await page.locator('[data-test=usage-preview]').waitFor();
      // The report of the newest version, as text.
      const preview = JSON.parse(await page.locator('[data-test=usage-preview]').innerText());
      assert.equal(preview.urVersion, UR_MAX);
      assert.deepEqual(t.requests.filter((r) => new URL(r.url).pathname === '/rest/svc/report')
        .map((r) => new URL(r.url).searchParams.get('version')).filter((v) => v !== null), [String(UR_MAX)]);
      await t.screenshot('usage-question');
      await page.click('[data-test=usage-accept]');
      await until('the question closed', async () => (await dialog.count()) === 0);

      const bodies = posted(posts, '/rest/config/options').map((p) => JSON.parse(p.body));
      assert.deepEqual(bodies, [{
        options: Object.assign(clone(before.options), {urAccepted: UR_MAX, urSeen: UR_MAX}),
        gui: before.gui,
        deviceName: before.devices[0].name,
      }]);
      const after = await getConfig(fx);
      assert.deepEqual([after.options.urAccepted, after.options.urSeen], [UR_MAX, UR_MAX]);
    },
  },
  {
    name: 'the usage question four hours after the first visit, declined',
    fn: async (t) => {
      const fx = await t.fixture();
      const page = t.page;
      const posts = recordPosts(page);
      await setConfig(fx, (c) => Object.assign(c.options, {urAccepted: 0, urSeen: 0}));
      const before = await getConfig(fx);
      // The first visit stores its time.
      const visited = Date.now();
      await load(t, fx);
      const cookie = await until('the first-visit cookie', async () =>
        (await t.context.cookies(fx.url)).find((c) => c.name === 'firstVisit'));
      assert.ok(Number(cookie.value) >= visited && Number(cookie.value) <= Date.now(), cookie.value);
      assert.ok(cookie.expires * 1000 > Date.now() + 29 * 86400 * 1000, 'kept for 30 days');

      // Four hours later (the cookie says so) the question opens.
      await t.context.addCookies([{name: 'firstVisit', value: String(visited - 4 * 3600 * 1000 - 1000),
        url: fx.url}]);
      await load(t, fx);
      const dialog = page.locator('[data-test=usage-question] .modal-content');
      await dialog.waitFor();
      await page.click('[data-test=usage-decline]');
      await until('the question closed', async () => (await dialog.count()) === 0);
      const bodies = posted(posts, '/rest/config/options').map((p) => JSON.parse(p.body));
      assert.deepEqual(bodies, [{
        options: Object.assign(clone(before.options), {urAccepted: -1, urSeen: UR_MAX}),
        gui: before.gui,
        deviceName: before.devices[0].name,
      }]);
      const after = await getConfig(fx);
      assert.deepEqual([after.options.urAccepted, after.options.urSeen], [-1, UR_MAX]);
    },
  },
];
