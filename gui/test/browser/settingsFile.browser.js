'use strict';
// Export and import of the settings file against two fixtures: the exported file carries
// the folders to a second device; a wrong or oversized file imports nothing.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const LZString = require('lz-string');
const {getConfig, load, newSecret, recordPosts, until} = require('./pagetools');

const MAX_IMPORT_BYTES = 52428800;

async function addFolder(fx, label, dir) {
  const s = await newSecret(fx);
  const path_ = (await fx.send({op: 'mkdir', path: dir})).path;
  const res = await fx.rest('POST', '/rest/config/folder', {
    id: s.readWriteSecret, label, path: path_, readWriteSecret: s.readWriteSecret,
    readOnlySecret: s.readOnlySecret, type: 'sendreceive', devices: [], rescanIntervalS: 3600});
  assert.equal(res.status, 200, res.text);
  return {id: s.readWriteSecret, label, path: path_};
}

async function openDialog(page) {
  await page.click('[data-test=add-menu]');
  await page.click('[data-test=add-import-export]');
  await page.locator('[data-test=settings-file-dialog] .modal-content').waitFor();
}

// Drops a file made in the page from `text`, `size` bytes long (filled with blanks).
async function drop(page, name, text, size) {
  await page.locator('[data-test=import-drop]').evaluate((zone, [n, t, s]) => {
    const bytes = new Uint8Array(s || t.length).fill(32);
    bytes.set(new TextEncoder().encode(t));
    const dt = new DataTransfer();
    dt.items.add(new File([bytes], n));
    zone.dispatchEvent(new DragEvent('drop', {dataTransfer: dt, bubbles: true, cancelable: true}));
  }, [name, text, size]);
}

module.exports = [
  {
    name: 'an exported file imported into a second fixture adds its new folders, by name',
    fn: async (t) => {
      const fx = await t.fixture();
      const page = t.page;
      const photos = await addFolder(fx, 'Photos <b>x</b>', 'Photos');
      const music = await addFolder(fx, '', 'Music');
      await load(t, fx);
      await openDialog(page);
      await t.screenshot('settings-file-dialog');
      const [download] = await Promise.all([page.waitForEvent('download'),
        page.click('[data-test=export-settings]')]);
      assert.match(download.suggestedFilename(), /^settings-\d{8}-\d{6}\.twdat$/);
      const file = await download.path();
      const text = fs.readFileSync(file, 'utf8');
      assert.equal(text.slice(0, 8), 'twei-0.1');
      const doc = JSON.parse(LZString.decompressFromBase64(text.slice(8)));
      // The whole configuration, without the key that controls the daemon.
      const cfg = await getConfig(fx);
      assert.equal(cfg.gui.apiKey, 'test-api-key');
      assert.deepEqual([doc.gui.apiKey, doc.gui.password], ['', '']);
      assert.deepEqual(doc.folders, cfg.folders);
      assert.deepEqual(doc.options, cfg.options);

      // The second device has the photos folder already, under another label.
      const fx2 = await t.newFixture();
      const mine = Object.assign(cfg.folders.find((f) => f.id === photos.id), {label: 'Mine',
        path: (await fx2.send({op: 'mkdir', path: 'Mine'})).path, devices: []});
      const res = await fx2.rest('POST', '/rest/config/folder', mine);
      assert.equal(res.status, 200, res.text);
      const posts = recordPosts(page);
      await load(t, fx2);
      await openDialog(page);
      await page.locator('[data-test=import-file]').setInputFiles(file);
      await page.locator('[data-test=import-result]').waitFor();
      assert.deepEqual(await page.locator('[data-test=import-added]').allInnerTexts(), ['Music']);
      assert.deepEqual(await page.locator('[data-test=import-skipped]').allInnerTexts(), ['Photos <b>x</b>']);
      await t.screenshot('settings-file-imported');
      const shown = await page.locator('[data-test=settings-file-dialog]').innerText();
      for (const id of [photos.id, music.id]) assert.ok(!shown.includes(id), 'no folder ID is shown');

      // One save of the whole configuration; the new folder with no devices.
      const saves = posts.filter((p) => p.path === '/rest/system/config');
      assert.equal(saves.length, 1);
      const savedMusic = JSON.parse(saves[0].body).folders.find((f) => f.id === music.id);
      assert.deepEqual(savedMusic.devices, []);
      const after = (await getConfig(fx2)).folders;
      assert.deepEqual(after.map((f) => f.id).sort(), [photos.id, music.id].sort());
      assert.equal(after.find((f) => f.id === music.id).path, music.path);
      assert.equal(after.find((f) => f.id === photos.id).label, 'Mine');
      // The page lists the new folder.
      await until('the folder listed', async () =>
        (await page.locator('[data-test=folder-name]').allInnerTexts()).includes('Music'));
    },
  },
  {
    name: 'a wrong header, a damaged file or an oversized one imports nothing',
    fn: async (t) => {
      const fx = await t.fixture();
      const page = t.page;
      const posts = recordPosts(page);
      await load(t, fx);
      const before = await getConfig(fx);
      await openDialog(page);
      const failure = page.locator('[data-test=import-failed]');
      const good = 'twei-0.1' + LZString.compressToBase64(JSON.stringify({folders: [{id: 'x'}]}));

      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-import-'));
      try {
        const oversized = path.join(dir, 'big.twdat');
        const fd = fs.openSync(oversized, 'w');
        fs.writeSync(fd, good);
        fs.ftruncateSync(fd, MAX_IMPORT_BYTES + 1);
        fs.closeSync(fd);
        // [what, import, the shown failure]
        const CASES = [
          ['wrong header', () => drop(page, 'a.twdat', 'twei-0.2' + good.slice(8)),
            '该文件不是 tarnwick 设置文件。'],
          ['not LZ-String', () => drop(page, 'b.twdat', 'twei-0.1!!!'), '设置文件已损坏。'],
          ['no list of folders', () => drop(page, 'c.twdat',
            'twei-0.1' + LZString.compressToBase64('{"folders": {"id": "x"}}')), '设置文件中没有文件夹列表。'],
          // At the limit the file is read (and refused for its header).
          ['51,200 KiB', () => drop(page, 'd.twdat', 'twei-0.2', MAX_IMPORT_BYTES),
            '该文件不是 tarnwick 设置文件。'],
          ['one byte more', () => page.locator('[data-test=import-file]').setInputFiles(oversized),
            '文件大于 51,200 KiB。'],
        ];
        for (const [what, run, want] of CASES) {
          await run();
          await until(what, async () => (await failure.count()) === 1 &&
            (await failure.innerText()) === want, 20000);
        }
      } finally {
        fs.rmSync(dir, {recursive: true, force: true});
      }
      await t.screenshot('settings-file-import-failed');
      assert.deepEqual(posts, []);
      assert.deepEqual((await getConfig(fx)).folders, before.folders);
    },
  },
];
