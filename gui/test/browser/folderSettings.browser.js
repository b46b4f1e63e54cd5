'use strict';
// The folder picker (tree, new directories, suggestions, the path warning; also for the options'
// default folder path), a folder's settings dialog with its versioning and ignore-patterns tabs,
// and the folder menu's copy, open-folder and open-trash entries, against the fixture.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const {
  PEER, addSecretFolder, asked, configFolders, load, posted, recordPosts, until,
} = require('./pagetools');

const query = (r) => Object.fromEntries(new URL(r.url).searchParams);

// Opens a folder's details (a click on its row) and clicks an entry of its menu.
async function menu(page, label, entry) {
  const details = page.locator('[data-test=folder-details]');
  if (!(await details.count()) ||
      !(await page.locator('tr.tw-folder', {hasText: label}).evaluate(
        (row) => row.nextElementSibling && row.nextElementSibling.matches('.tw-folder-details')))) {
    await page.locator('tr.tw-folder', {hasText: label}).click();
  }
  await page.locator(`[data-test=folder-menu] [data-test=${entry}]`).click();
}

async function openAddStandard(page) {
  await page.click('[data-test=add-menu]');
  await page.click('[data-test=add-standard]');
  await page.locator('[data-test=add-folder-dialog] .modal-content').waitFor();
}

module.exports = [
  {
    name: 'the picker: storage root, opened directories, an error node, new directories, suggestions, the warning',
    fn: async (t) => {
      const fx = await t.fixture();
      const pick = (await fx.send({op: 'mkdir', path: 'pick'})).path;
      for (const d of ['pick/a', 'pick/b', 'pick/gone']) await fx.send({op: 'mkdir', path: d});
      await fx.send({op: 'storage', mounts: [{path: pick, device: '/dev/pickdisk'}]});
      await addSecretFolder(fx, 'Outer', pick);
      const home = (await fx.rest('GET', '/rest/system/status')).json.tilde.replace(/\/+$/, '');
      const posts = recordPosts(t.page);
      await load(t, fx);
      const page = t.page;
      const input = page.locator('[data-test=add-folder-dialog] [data-test=folder-path]');
      const row = (p) => page.locator(`[data-test=tree-row][data-path="${p}"]`);
      const rowPaths = () => page.locator('[data-test=tree-row]').evaluateAll(
        (rows) => rows.map((r) => r.dataset.path));

      await openAddStandard(page);
      await page.click('[data-test=path-browse]');
      // The root level is the storage list, in the server's order, with the mount's device as title.
      const storage = (await fx.rest('GET', '/rest/system/storeages')).json;
      assert.ok(storage.some((s) => s.path === pick), JSON.stringify(storage));
      await row(pick).waitFor();
      assert.deepEqual(await rowPaths(), storage.map((s) => s.path));
      assert.equal(await row(pick).locator('[data-test=tree-node]').innerText(), '/dev/pickdisk');

      // A directory opens through getdir: its subdirectories, by name.
      await row(pick).locator('[data-test=tree-toggle]').click();
      await row(pick + '/gone').waitFor();
      const getdir = asked(t, '/rest/system/getdir').map(query);
      assert.deepEqual(getdir, [{filter: 'd', current: pick}]);
      assert.deepEqual(await row(pick + '/a').locator('[data-test=tree-node]').innerText(), 'a');
      // A directory gone meanwhile: the server's error answer is one error node with its details.
      fs.rmdirSync(pick + '/gone');
      await row(pick + '/gone').locator('[data-test=tree-toggle]').click();
      const error = page.locator('[data-test=tree-error]');
      await error.waitFor();
      const fault = (await fx.rest('GET', '/rest/system/getdir?filter=d&current=' +
        encodeURIComponent(pick + '/gone'))).json;
      assert.equal(fault.status, 'error');
      assert.equal((await error.innerText()).trim(), `${fault.faultMsg}: ${fault.faultDetails}`);
      assert.equal(await error.count(), 1);

      // Choosing a directory fills the path; it lies inside the configured folder: a warning.
      await row(pick + '/a').locator('[data-test=tree-node]').click();
      assert.equal(await input.inputValue(), pick + '/a');
      assert.equal(await page.locator('[data-test=folder-path-warning]').innerText(),
        '该路径位于另一个文件夹之内： Outer');
      await t.screenshot('folder-picker');

      // New directory names refused in the page: nothing is posted.
      await page.click('[data-test=tree-new-dir]');
      const name = page.locator('[data-test=tree-new-name]');
      const nameError = page.locator('[data-test=tree-new-error]');
      const REFUSED = [
        ['', '目录名不能为空。'],
        ['..', '目录名不能是 "." 或 ".."。'],
        ['x/y', '目录名不能包含 \\ / : * ? " < > |。'],
        ['a>b', '目录名不能包含 \\ / : * ? " < > |。'],
      ];
      for (const [bad, want] of REFUSED) {
        await name.fill(bad);
        await page.click('[data-test=tree-new-create]');
        await until(`the refusal of "${bad}"`, async () =>
          (await nameError.count()) && (await nameError.innerText()) === want);
      }
      await t.screenshot('folder-picker-bad-name');
      assert.equal(posted(posts, '/rest/system/adddir').length, 0);
      // A good one (Enter in the name) is posted with its full path, made and chosen.
      await name.fill('new dir &x');
      await name.press('Enter');
      await row(pick + '/a/new dir &x').waitFor();
      assert.deepEqual(posted(posts, '/rest/system/adddir').map((p) => JSON.parse(p.body)),
        [{path: pick + '/a/new dir &x'}]);
      assert.ok(fs.statSync(pick + '/a/new dir &x').isDirectory());
      assert.equal(await input.inputValue(), pick + '/a/new dir &x');
      assert.equal(await page.locator('[data-test=add-folder-dialog]').count(), 1, 'Enter saved nothing');
      assert.equal(posted(posts, '/rest/config/folder').length, 0);

      // The server's "error" text: b became a file, a directory below it cannot be made.
      fs.rmdirSync(pick + '/b');
      fs.writeFileSync(pick + '/b', 'x');
      await row(pick + '/b').locator('[data-test=tree-node]').click();
      await page.click('[data-test=tree-new-dir]');
      await name.fill('c');
      const answer = page.waitForResponse((r) => r.url().endsWith('/rest/system/adddir'));
      await page.click('[data-test=tree-new-create]');
      const serverError = (await (await answer).json()).error;
      assert.ok(serverError, 'the server refused');
      const errorText = page.locator('[data-test=tree-new-error-text]');
      await errorText.waitFor();
      assert.equal(await errorText.innerText(), serverError);
      assert.equal(await nameError.innerText(), '创建目录失败。' + serverError);
      await t.screenshot('folder-picker-error');

      // Shortcuts: the home directory known to the page, then the storage list again.
      await page.click('[data-test=tree-home]');
      await until('the home as the root', async () => (await rowPaths())[0] === home);
      assert.equal(await input.inputValue(), home);
      assert.ok(asked(t, '/rest/system/getdir').map(query).some((q) => q.current === home));
      await page.click('[data-test=tree-storage]');
      await until('the storage list again', async () =>
        JSON.stringify(await rowPaths()) === JSON.stringify(storage.map((s) => s.path)));
      await page.click('[data-test=path-browse]');
      assert.equal(await page.locator('[data-test=folder-tree]').count(), 0);

      // Suggestions while typing, from the server; an answer to an older text is dropped.
      const seen = [];
      await page.exposeFunction('twSeen', (s) => seen.push(s));
      await page.evaluate(() => new MutationObserver(() => {
        const shown = document.querySelectorAll('[data-test=path-suggestion]');
        for (const e of shown) twSeen(e.textContent.trim());
      }).observe(document.body, {subtree: true, childList: true, characterData: true}));
      const held = [];
      await page.route('**/rest/system/browse?**', (route) => {
        const current = new URL(route.request().url()).searchParams.get('current');
        if (current === pick + '/n' && !held.length) held.push(route);
        else route.fallback();
      });
      await input.fill(pick + '/n');       // the older text: its answer is held
      await until('the older request', () => held.length === 1);
      await input.fill(pick + '/');        // the newer text
      await until('the newer request', () => asked(t, '/rest/system/browse').length === 2);
      await held[0].fulfill({json: ['/stale/'], headers: {'Content-Type': 'application/json'}});
      const suggestions = page.locator('[data-test=path-suggestion]');
      await until('the suggestions', async () => (await suggestions.count()) > 0);
      assert.deepEqual(await suggestions.allInnerTexts(),
        (await fx.rest('GET', '/rest/system/browse?current=' + encodeURIComponent(pick + '/'))).json);
      assert.deepEqual(await suggestions.allInnerTexts(), [pick + '/a/']);
      await t.screenshot('folder-path-suggestions');
      await suggestions.first().click();
      assert.equal(await input.inputValue(), pick + '/a/');
      assert.ok(!seen.includes('/stale/'), 'the older answer never showed');

      // The picked path is the one saved.
      await page.click('[data-test=add-folder-save]');
      await until('the folder posted', () => posted(posts, '/rest/config/folder').length === 1);
      assert.equal(JSON.parse(posted(posts, '/rest/config/folder')[0].body).path, pick + '/a/');
    },
  },
  {
    name: 'settings: an edited setting is posted with the stored keys kept; saved ignore lines come back',
    fn: async (t) => {
      const fx = await t.fixture();
      const docs = await addSecretFolder(fx, 'Docs', fx.home + '/docs', {extra: {maxConflicts: 3,
        order: 'oldestFirst', minDiskFree: {value: 2, unit: 'GB'}}});
      await addSecretFolder(fx, 'Inner', fx.home + '/docs/inner');
      const bad = await addSecretFolder(fx, 'Broken', fx.home + '/broken');
      // Docs is shared with a peer: the devices stay as stored.
      const config = (await fx.rest('GET', '/rest/system/config')).json;
      config.devices.push({deviceID: PEER, name: 'peer', addresses: ['dynamic']});
      config.folders.find((f) => f.id === docs.id).devices.push({deviceID: PEER});
      assert.equal((await fx.rest('POST', '/rest/system/config', config)).status, 200);
      await fx.folder(docs.id, {ignores: {lines: ['*.tmp', '// old'], patterns: ['*.tmp']}});
      await fx.folder(bad.id, {ignores: {error: 'reading ignores: <denied>'}});
      const stored = async (id) => (await configFolders(fx)).find((f) => f.id === id);
      const before = await stored(docs.id);
      assert.deepEqual(before.devices.map((d) => d.deviceID).sort(),
        [PEER, config.devices[0].deviceID].sort());
      const posts = recordPosts(t.page);
      await load(t, fx);
      const page = t.page;
      const dialog = page.locator('[data-test=folder-settings-dialog]');
      const closed = () => until('the dialog closed', async () => (await dialog.count()) === 0);
      const open = async (label, entry = 'folder-settings') => {
        await menu(page, label, entry);
        await dialog.locator('.modal-content').waitFor();
      };

      // General: the stored values; the path is shown with the warning about the other folder,
      // never about the edited one itself.
      await open('Docs');
      assert.equal(await page.locator('[data-test=settings-folder]').innerText(), 'Docs');
      assert.equal(await page.locator('[data-test=settings-label]').inputValue(), 'Docs');
      assert.equal(await dialog.locator('[data-test=folder-path]').inputValue(), fx.home + '/docs');
      assert.equal(await page.locator('[data-test=settings-rescan]').inputValue(), '3600');
      assert.equal(await page.locator('[data-test=settings-order]').inputValue(), 'oldestFirst');
      assert.equal(await dialog.locator('[data-test=folder-path-warning]').innerText(),
        '该路径包含另一个文件夹： Inner');
      await t.screenshot('folder-settings-general');
      // A rescan every 30 s becomes once a minute; staggered versioning keeps 10 days.
      await page.fill('[data-test=settings-rescan]', '30');
      await page.click('[data-test=settings-tab-versioning]');
      await page.selectOption('[data-test=versioning-type]', 'staggered');
      assert.equal(await page.locator('[data-test=versioning-max-age]').inputValue(), '365');
      await page.fill('[data-test=versioning-max-age]', '10');
      await t.screenshot('folder-settings-versioning');
      await page.click('[data-test=folder-settings-save]');
      await closed();
      const saves = posted(posts, '/rest/config/folder');
      assert.equal(saves.length, 1);
      const record = JSON.parse(saves[0].body);
      assert.deepEqual(record, Object.assign({}, before, {rescanIntervalS: 60, versioning: {
        type: 'staggered', params: {maxAge: '864000', cleanInterval: '3600', versionsPath: ''}}}));
      assert.equal(posted(posts, '/rest/db/ignores').length, 0, 'the untouched patterns are not posted');
      const after = await stored(docs.id);
      assert.deepEqual([after.rescanIntervalS, after.versioning.type, after.versioning.params.maxAge,
        after.devices.length], [60, 'staggered', '864000', 2]);

      // Reopened: the saved values; Inner's dialog warns about Docs.
      await until('the new configuration', async () => {
        await open('Docs');
        const v = await page.locator('[data-test=settings-rescan]').inputValue();
        if (v !== '60') await page.click('[data-test=folder-settings-cancel]');
        return v === '60';
      });
      await page.click('[data-test=settings-tab-versioning]');
      assert.equal(await page.locator('[data-test=versioning-type]').inputValue(), 'staggered');
      assert.equal(await page.locator('[data-test=versioning-max-age]').inputValue(), '10');
      await page.click('[data-test=folder-settings-cancel]');
      await closed();
      await open('Inner');
      assert.equal(await dialog.locator('[data-test=folder-path-warning]').innerText(),
        '该路径位于另一个文件夹之内： Docs');
      // A save the server refuses: its text, and the dialog stays.
      await page.route('**/rest/config/folder', (route) =>
        route.fulfill({status: 500, contentType: 'text/plain', body: 'refused: <b>no</b>'}), {times: 1});
      await page.fill('[data-test=settings-label]', 'Inner 2');
      await page.click('[data-test=folder-settings-save]');
      const failed = page.locator('[data-test=settings-failed]');
      await failed.waitFor();
      assert.equal(await failed.innerText(), '无法保存文件夹。 refused: <b>no</b>');
      await page.click('[data-test=folder-settings-cancel]');
      await closed();

      // Ignore patterns, from the menu entry: the saved lines, edited lines posted as typed.
      const text = page.locator('[data-test=ignores-text]');
      await open('Docs', 'folder-ignores');
      await text.waitFor();
      assert.equal(await text.inputValue(), '*.tmp\n// old');
      // Markup is a pattern like any other; trailing blank lines are not saved.
      const lines = ['(?i)*.bak', '<b>x</b>', '', '/build'];
      await text.fill(lines.join('\n') + '\n\n');
      await t.screenshot('folder-settings-ignores');
      await page.click('[data-test=ignores-save]');
      await closed();
      const ignores = posted(posts, '/rest/db/ignores');
      assert.equal(ignores.length, 1);
      assert.deepEqual([...new URLSearchParams(ignores[0].query)], [['folder', docs.id]]);
      assert.deepEqual(JSON.parse(ignores[0].body), {ignore: lines});
      assert.equal(posted(posts, '/rest/config/folder').length, 2, 'the folder is not posted again');
      const saved = await fx.rest('GET', '/rest/db/ignores?folder=' + encodeURIComponent(docs.id));
      assert.deepEqual(saved.json.ignore, lines);

      // Reopened: the server is asked again and the saved lines come back.
      const reads = asked(t, '/rest/db/ignores').filter((r) => r.method === 'GET').length;
      await open('Docs', 'folder-ignores');
      await text.waitFor();
      assert.equal(await text.inputValue(), lines.join('\n'));
      assert.equal(asked(t, '/rest/db/ignores').filter((r) => r.method === 'GET').length, reads + 1);
      await page.click('[data-test=folder-settings-cancel]');
      await closed();

      // Patterns that cannot be read: the server's text, and saving never writes over them.
      await open('Broken', 'folder-ignores');
      const loadFailed = page.locator('[data-test=ignores-load-failed]');
      await loadFailed.waitFor();
      assert.match(await loadFailed.innerText(), /reading ignores: <denied>/);
      assert.equal(await text.count(), 0);
      await t.screenshot('folder-settings-ignores-failed');
      await page.click('[data-test=ignores-save]');
      await closed();
      assert.equal(posted(posts, '/rest/db/ignores').length, 1);
      assert.equal(posted(posts, '/rest/config/folder').length, 2);
    },
  },
  {
    name: 'folder menu: copy either secret; open the folder or its trash on 127.0.0.1 only',
    fn: async (t) => {
      const fx = await t.fixture();
      const rw = await addSecretFolder(fx, 'Both', fx.home + '/both');
      const ro = await addSecretFolder(fx, 'Reader', fx.home + '/reader', {readOnly: true});
      await t.context.grantPermissions(['clipboard-read', 'clipboard-write']);
      await load(t, fx);
      const page = t.page;
      const clipboard = () => page.evaluate(() => navigator.clipboard.readText());

      // A read-write folder offers both secrets, each read back from the clipboard.
      for (const which of ['readWriteSecret', 'readOnlySecret']) {
        await menu(page, 'Both', 'folder-copy-' + which);
        await until(`${which} copied`, async () => (await clipboard()) === rw[which]);
        const button = page.locator(`[data-test=folder-copy-${which}]`);
        assert.equal((await button.innerText()).trim(), '已复制');
      }
      await t.screenshot('folder-menu');
      // A folder joined with the read-only key has no read-write secret to offer.
      await menu(page, 'Reader', 'folder-copy-readOnlySecret');
      await until('the read-only key copied', async () => (await clipboard()) === ro.readOnlySecret);
      assert.equal(await page.locator('[data-test=folder-copy-readWriteSecret]').count(), 0);

      // On 127.0.0.1: open folder and open trash ask the server, which hands the paths on.
      for (const [entry, category, path] of [['folder-open', 'normal', fx.home + '/reader'],
        ['folder-open-trash', 'trash', fx.home + '/reader/.tarnwick/Archive']]) {
        const before = fx.notices.filter((n) => n.notice === 'opened').length;
        await menu(page, 'Reader', entry);
        await until(`the ${category} folder opened`, () =>
          fx.notices.filter((n) => n.notice === 'opened').length === before + 1);
        assert.equal(fx.notices.filter((n) => n.notice === 'opened').at(-1).path, path);
        assert.deepEqual(query(asked(t, '/rest/svc/folder/openFolder').at(-1)),
          {folder: ro.id, category});
      }
      assert.equal(asked(t, '/rest/svc/folder/openFolder').length, 2);
      assert.equal(await page.locator('[data-test=folder-settings-failure]').count(), 0);

      // The same page through another name of this machine offers neither entry. The guard
      // allows 127.0.0.1 only: this page's own route lets its localhost requests through, and
      // their records are taken out of the failures below.
      const port = new URL(fx.url).port;
      const other = await t.context.newPage();
      const alias = `http://localhost:${port}/`;
      await other.route((u) => u.href.startsWith(alias), (route) => route.continue());
      await load(t, fx, other, alias);
      await menu(other, 'Reader', 'folder-settings');
      await other.locator('[data-test=folder-settings-dialog] .modal-content').waitFor();
      await other.click('[data-test=folder-settings-cancel]');
      const entries = await other.locator('[data-test=folder-menu] button').evaluateAll(
        (buttons) => buttons.map((b) => b.dataset.test));
      assert.ok(entries.includes('folder-copy-readOnlySecret'), entries.join());
      assert.ok(!entries.includes('folder-open') && !entries.includes('folder-open-trash'), entries.join());
      await other.close();
      const foreign = t.failures.filter((f) => !f.includes(` ${alias}`));
      assert.deepEqual(foreign, []);
      assert.ok(t.failures.length > 0, 'the localhost page was used');
      t.failures.length = 0;
      assert.equal(asked(t, '/rest/svc/folder/openFolder').length, 2);
    },
  },
  {
    name: 'the default folder path of the options is picked with the folder picker, without the folder warning',
    fn: async (t) => {
      const fx = await t.fixture();
      const base = (await fx.send({op: 'mkdir', path: 'defaults/shared'})).path.replace(/\/shared$/, '');
      await fx.send({op: 'storage', mounts: [{path: base, device: '/dev/defaults'}]});
      await addSecretFolder(fx, 'Around', base);
      const before = (await fx.rest('GET', '/rest/system/config')).json;
      const posts = recordPosts(t.page);
      await load(t, fx);
      const page = t.page;
      await page.click('[data-test=options-open]');
      const dialog = page.locator('[data-test=options-dialog]');
      await dialog.locator('.modal-content').waitFor();
      await dialog.locator('[data-test=path-browse]').click();
      const row = (p) => dialog.locator(`[data-test=tree-row][data-path="${p}"]`);
      await row(base).locator('[data-test=tree-toggle]').click();
      await row(base + '/shared').locator('[data-test=tree-node]').click();
      const input = dialog.locator('[data-test=opt-defaultFolderPath]');
      assert.equal(await input.inputValue(), base + '/shared');
      // The default path lies inside a folder, which is no conflict: it is no folder's path.
      assert.equal(await dialog.locator('[data-test=folder-path-warning]').count(), 0);
      await t.screenshot('options-default-path-picker');
      await page.click('[data-test=options-save]');
      await until('the options posted', () => posted(posts, '/rest/config/options').length === 1);
      const body = JSON.parse(posted(posts, '/rest/config/options')[0].body);
      assert.deepEqual(body.options, Object.assign({}, before.options, {defaultFolderPath: base + '/shared'}));
      assert.deepEqual(body.gui, before.gui);
      await until('the option stored', async () =>
        (await fx.rest('GET', '/rest/system/config')).json.options.defaultFolderPath === base + '/shared');
    },
  },
];
