'use strict';
// New folders (standard and joined with a key), the secrets dialog's copy buttons and the
// folder menu (pause and resume, rescan, removal after a question) against the fixture.

const assert = require('node:assert/strict');
const {
  addSecretFolder, asked, configFolders, load, newSecret, posted, recordPosts, until,
} = require('./pagetools');

// Makes a standard folder through the add menu; returns the posted record.
async function makeStandard(t, fx, posts, {label, path}) {
  const page = t.page;
  await page.click('[data-test=add-menu]');
  await page.click('[data-test=add-standard]');
  await page.locator('[data-test=add-folder-dialog] .modal-content').waitFor();
  await page.fill('[data-test=folder-label]', label);
  await page.fill('[data-test=folder-path]', path);
  await page.click('[data-test=add-folder-save]');
  await until('the folder posted', () => posted(posts, '/rest/config/folder').length > 0);
  return JSON.parse(posted(posts, '/rest/config/folder')[0].body);
}

module.exports = [
  {
    name: 'a standard folder posts its new secret as ID, both secrets and no devices; copy fills the clipboard',
    fn: async (t) => {
      const fx = await t.fixture();
      const dir = (await fx.send({op: 'mkdir', path: 'Photos'})).path;
      await t.context.grantPermissions(['clipboard-read', 'clipboard-write']);
      const posts = recordPosts(t.page);
      await load(t, fx);
      const page = t.page;

      // An empty path is refused in the dialog and nothing is posted.
      await page.click('[data-test=add-menu]');
      await page.click('[data-test=add-standard]');
      await page.locator('[data-test=add-folder-dialog] .modal-content').waitFor();
      assert.equal(asked(t, '/rest/svc/folder/secret').length, 1);
      await page.fill('[data-test=folder-label]', 'Photos <b>x</b>');
      await page.fill('[data-test=folder-path]', '');
      await t.screenshot('folder-add-standard');
      await page.click('[data-test=add-folder-save]');
      assert.equal(await page.locator('[data-test=add-folder-error]').innerText(), '文件夹路径不能为空。');
      assert.equal(posted(posts, '/rest/config/folder').length, 0);
      await page.fill('[data-test=folder-path]', dir);
      await page.click('[data-test=add-folder-save]');
      await until('the folder posted', () => posted(posts, '/rest/config/folder').length === 1);
      const record = JSON.parse(posted(posts, '/rest/config/folder')[0].body);

      assert.equal(record.id, record.readWriteSecret);
      assert.ok(record.readOnlySecret && record.readOnlySecret !== record.readWriteSecret);
      assert.deepEqual([record.label, record.path, record.type, record.devices],
        ['Photos <b>x</b>', dir, 'sendreceive', []]);
      // The server took it as posted.
      const stored = (await configFolders(fx)).find((f) => f.id === record.id);
      assert.ok(stored, 'the folder is in the configuration');
      assert.equal(stored.readOnlySecret, record.readOnlySecret);

      // The secrets dialog opens after saving; both copy buttons fill the clipboard.
      const secrets = page.locator('[data-test=secrets-dialog]');
      await secrets.locator('.modal-content').waitFor();
      for (const which of ['readWriteSecret', 'readOnlySecret']) {
        const input = page.locator(`[data-test=secret-${which}]`);
        assert.equal(await input.inputValue(), record[which]);
        assert.equal(await input.getAttribute('autocomplete'), 'off');
        assert.equal(await input.getAttribute('spellcheck'), 'false');
        await page.click(`[data-test=copy-${which}]`);
        await until(`${which} copied`, async () =>
          (await page.evaluate(() => navigator.clipboard.readText())) === record[which]);
      }
      await t.screenshot('folder-secrets');
      // The new folder is listed by its label; closed, the secrets leave the page.
      await until('the new folder listed', async () =>
        (await page.locator('[data-test=folder-name]').allInnerTexts()).includes('Photos <b>x</b>'));
      await secrets.locator('.modal-footer button').click();
      await until('the dialog closed', async () => (await secrets.count()) === 0);
      const html = await page.content();
      assert.ok(!html.includes(record.readWriteSecret) && !html.includes(record.readOnlySecret));
    },
  },
  {
    name: 'without navigator.clipboard a copy goes through a hidden text area and the copy command',
    fn: async (t) => {
      const fx = await t.fixture();
      const dir = (await fx.send({op: 'mkdir', path: 'Plain'})).path;
      // As on a page served over plain HTTP to another machine.
      await t.page.addInitScript(() => {
        Object.defineProperty(Navigator.prototype, 'clipboard', {get: () => undefined});
        window.__copied = [];
        const exec = document.execCommand.bind(document);
        document.execCommand = (cmd, ...rest) => {
          const el = document.activeElement;
          if (cmd === 'copy' && el && el.tagName === 'TEXTAREA') {
            window.__copied.push(el.value.slice(el.selectionStart, el.selectionEnd));
          }
          return exec(cmd, ...rest);
        };
      });
      const posts = recordPosts(t.page);
      await load(t, fx);
      const record = await makeStandard(t, fx, posts, {label: 'Plain', path: dir});
      await t.page.locator('[data-test=secrets-dialog] .modal-content').waitFor();
      await t.page.click('[data-test=copy-readOnlySecret]');
      await until('the copy command', () => t.page.evaluate(() => window.__copied.length === 1));
      assert.deepEqual(await t.page.evaluate(() => window.__copied), [record.readOnlySecret]);
      // The text area is gone again.
      assert.equal(await t.page.locator('body > textarea').count(), 0);
    },
  },
  {
    name: 'joining checks keys of 50 characters or more, shows the server error, refuses the same folder',
    fn: async (t) => {
      const fx = await t.fixture();
      const dir = (await fx.send({op: 'mkdir', path: 'Joined'})).path;
      const mine = await addSecretFolder(fx, 'Mine', fx.home + '/mine');
      const theirs = await newSecret(fx);
      const posts = recordPosts(t.page);
      await load(t, fx);
      const page = t.page;
      await page.click('[data-test=add-menu]');
      await page.click('[data-test=add-join]');
      await page.locator('[data-test=add-folder-dialog] .modal-content').waitFor();
      const key = page.locator('[data-test=join-key]');
      assert.equal(await key.getAttribute('autocomplete'), 'off');
      assert.equal(await key.getAttribute('spellcheck'), 'false');
      const status = page.locator('[data-test=join-status]');
      const save = page.locator('[data-test=add-folder-save]');
      const validations = () => asked(t, '/rest/svc/folder/secret_validate');

      // 49 characters: nothing asked.
      await key.fill(theirs.readOnlySecret.slice(0, 49).padEnd(49, 'A'));
      assert.equal(await status.innerText(), '密钥至少有 50 个字符。');
      assert.equal(validations().length, 0);
      assert.ok(await save.isDisabled());

      // An invalid key: the server's own error, as text.
      const bad = '<b>' + 'Z'.repeat(60);
      const answer = (await fx.rest('GET', '/rest/svc/folder/secret_validate?key=' +
        encodeURIComponent(bad))).json;
      assert.equal(answer.validate, false);
      assert.ok(answer.error, JSON.stringify(answer));
      await key.fill(bad);
      await until('the server error', async () =>
        (await page.locator('[data-test=join-error]').count()) === 1);
      assert.equal((await page.locator('[data-test=join-error]').innerText()).trim(), answer.error);
      assert.equal(validations().length, 1);
      assert.equal(new URL(validations()[0].url).searchParams.get('key'), bad);
      assert.ok(await save.isDisabled());
      await t.screenshot('folder-join-invalid');

      // The configured folder, in either form, is refused.
      await key.fill(mine.readWriteSecret);
      await until('exists', async () => (await status.innerText()) === '文件夹 ID 已存在。');
      await key.fill(mine.readOnlySecret);
      await until('the same folder', async () => (await status.innerText()) === '该文件夹已经添加过了。');
      assert.ok(await save.isDisabled());

      // Another folder's read-only key joins a receive-only folder.
      await key.fill(theirs.readOnlySecret);
      await until('a valid key', async () => /只读密钥/.test(await status.innerText()));
      await page.fill('[data-test=folder-label]', 'Theirs');
      await page.fill('[data-test=folder-path]', dir);
      assert.equal(await page.locator('[data-test=folder-sendonly]').count(), 0);
      await t.screenshot('folder-join-valid');
      await save.click();
      await until('the folder posted', () => posted(posts, '/rest/config/folder').length === 1);
      const record = JSON.parse(posted(posts, '/rest/config/folder')[0].body);
      assert.deepEqual(
        [record.id, record.readOnlySecret, record.readWriteSecret, record.type, record.devices,
          record.path, record.label],
        [theirs.readOnlySecret, theirs.readOnlySecret, '', 'receiveonly', [], dir, 'Theirs']);
      await until('the dialog closed', async () =>
        (await page.locator('[data-test=add-folder-dialog]').count()) === 0);
      // A joined folder opens no secrets dialog.
      assert.equal(await page.locator('[data-test=secrets-dialog]').count(), 0);
      assert.ok((await configFolders(fx)).some((f) => f.id === theirs.readOnlySecret));
    },
  },
  {
    name: 'the folder menu pauses and resumes, rescans one folder and removes only after confirming',
    fn: async (t) => {
      const fx = await t.fixture();
      const s = await addSecretFolder(fx, 'Docs', fx.home + '/docs');
      await addSecretFolder(fx, 'Other', fx.home + '/other');
      const posts = recordPosts(t.page);
      await load(t, fx);
      const page = t.page;
      const row = page.locator('tr.tw-folder', {hasText: 'Docs'});
      await row.waitFor();
      await row.click();
      const menu = page.locator('[data-test=folder-menu]');
      await menu.waitFor();
      const stored = async () => (await configFolders(fx)).find((f) => f.id === s.readWriteSecret);

      // Pause, then resume: the whole folder posted with the flag changed.
      await menu.locator('[data-test=folder-pause]').click();
      await menu.locator('[data-test=folder-resume]').waitFor();
      await menu.locator('[data-test=folder-resume]').click();
      await menu.locator('[data-test=folder-pause]').waitFor();
      const saves = posted(posts, '/rest/config/folder').map((p) => JSON.parse(p.body));
      assert.deepEqual(saves.map((r) => [r.id, r.paused, r.label, r.readOnlySecret]),
        [[s.readWriteSecret, true, 'Docs', s.readOnlySecret],
          [s.readWriteSecret, false, 'Docs', s.readOnlySecret]]);
      assert.equal((await stored()).paused, false);

      // Rescan: this one folder.
      await menu.locator('[data-test=folder-rescan]').click();
      await until('the rescan', () => posted(posts, '/rest/db/scan').length === 1);
      const scan = posted(posts, '/rest/db/scan')[0];
      assert.deepEqual([...new URLSearchParams(scan.query)], [['folder', s.readWriteSecret]]);
      assert.ok(!scan.body);

      // Removal asks first; cancelling removes nothing.
      await menu.locator('[data-test=folder-remove]').click();
      const dialog = page.locator('[data-test=remove-dialog]');
      await dialog.locator('.modal-content').waitFor();
      assert.equal(await page.locator('[data-test=remove-name]').innerText(), 'Docs');
      await t.screenshot('folder-remove');
      await page.click('[data-test=remove-cancel]');
      await until('the question closed', async () => (await dialog.count()) === 0);
      assert.equal(posted(posts, '/rest/config/folder/delete').length, 0);
      assert.ok(await stored());

      await menu.locator('[data-test=folder-remove]').click();
      await page.click('[data-test=remove-confirm]');
      await until('the removal', () => posted(posts, '/rest/config/folder/delete').length === 1);
      assert.deepEqual(JSON.parse(posted(posts, '/rest/config/folder/delete')[0].body),
        {folder: s.readWriteSecret});
      await until('the folder gone from the table', async () => (await row.count()) === 0);
      assert.equal(await stored(), undefined);
      assert.deepEqual(await page.locator('[data-test=folder-name]').allInnerTexts(), ['Other']);
      assert.equal(await page.locator('[data-test=folder-failure]').count(), 0);
    },
  },
  {
    name: 'the new-folder path warns when it lies inside, around or on another folder, on path boundaries',
    fn: async (t) => {
      const fx = await t.fixture();
      // "~" is the server's home (the status answer's "tilde"); the folder lies below it. Only
      // paths are compared: nothing is made on the disk.
      const base = (await fx.rest('GET', '/rest/system/status')).json.tilde.replace(/\/+$/, '');
      assert.ok(base.startsWith('/'), base);
      const s = await addSecretFolder(fx, 'Docs', base + '/docs');
      const posts = recordPosts(t.page);
      await load(t, fx);
      const page = t.page;
      await page.click('[data-test=add-menu]');
      await page.click('[data-test=add-standard]');
      await page.locator('[data-test=add-folder-dialog] .modal-content').waitFor();
      const warning = page.locator('[data-test=folder-path-warning]');
      const CASES = [
        ['~/docs/sub', '该路径位于另一个文件夹之内：'],
        ['~', '该路径包含另一个文件夹：'],
        [base + '/docs/', '另一个文件夹已使用此路径：'],
        ['~/docsx', null],
        ['~/doc', null],
        ['', null],
      ];
      for (const [path, want] of CASES) {
        await page.fill('[data-test=folder-path]', path);
        if (want === null) {
          await until(`no warning for "${path}"`, async () => (await warning.count()) === 0);
          continue;
        }
        await until(`a warning for "${path}"`, async () => (await warning.count()) === 1);
        assert.equal(await warning.innerText(), want + ' Docs', path);
        if (path === '~/docs/sub') await t.screenshot('folder-path-warning');
      }
      // A warning, not a refusal: the folder inside is still saved.
      await page.fill('[data-test=folder-path]', base + '/docs/sub');
      await page.click('[data-test=add-folder-save]');
      await until('the folder posted', () => posted(posts, '/rest/config/folder').length === 1);
      assert.equal(JSON.parse(posted(posts, '/rest/config/folder')[0].body).path, base + '/docs/sub');
    },
  },
];
