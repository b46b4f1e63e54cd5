'use strict';
// The fixture's line protocol (CTest "gui_fixture"): lines change what the
// REST API answers, events reach the event poll, a restart stops serving
// and serves again on the same port, and the end of input ends it with 0.

const assert = require('node:assert/strict');
const { test } = require('node:test');
const h = require('./harness');

const PEER = 'AIR6LPZ-7K4PTTV-UXQSMUU-CPQ5YWH-OEDFIIQ-JUG777G-2YQXXR5-YD6AWQR';

test('lines set what the REST API answers', async () => {
  const fx = await h.startFixture();
  try {
    const get = async (p) => {
      const r = await fx.rest('GET', p);
      assert.equal(r.status, 200, `${p}: ${r.text}`);
      return r.json;
    };
    const before = await get('/rest/db/status?folder=f1');
    assert.equal(before.state, '');
    assert.equal(before.globalFiles, 0);

    const E = (name, extra = {}) => ({ name, type: 'file', size: 1, modified: 1700000000, ...extra });
    await fx.folder('f1', {
      state: 'syncing',
      stateChanged: '2026-01-02T03:04:05Z',
      global: { files: 3, directories: 1, bytes: 300 },
      need: { files: 1, bytes: 100 },
      pullErrors: [{ path: 'a/b', error: 'no space <b>' }],
      needFiles: { progress: [E('p1')], queued: [E('q1'), E('q2')], rest: [E('r1', { type: 'directory' })] },
      completion: { [PEER]: { completion: 40, needBytes: 60, globalBytes: 100 } },
    });
    const after = await get('/rest/db/status?folder=f1');
    assert.equal(after.state, 'syncing');
    assert.equal(after.globalFiles, 3);
    assert.equal(after.globalBytes, 300);
    assert.equal(after.needBytes, 100);
    assert.deepEqual((await get('/rest/folder/pullerrors?folder=f1')).errors, [{ path: 'a/b', error: 'no space <b>' }]);
    // The need list is paged across progress, queued and rest in order.
    const page2 = await get('/rest/db/need?folder=f1&page=2&perpage=2');
    assert.deepEqual(
      [page2.progress, page2.queued, page2.rest].map((l) => l.map((e) => e.name)),
      [[], ['q2'], ['r1']],
    );
    // A bring-to-front moves a queued entry to the queue's front and answers the page.
    const moved = await fx.rest('POST', '/rest/db/prio?folder=f1&file=q2&page=1&perpage=2');
    assert.deepEqual([moved.json.progress, moved.json.queued].map((l) => l.map((e) => e.name)), [['p1'], ['q2']]);
    const completion = await get(`/rest/db/completion?folder=f1&device=${PEER}`);
    assert.equal(completion.completion, 40);
    assert.equal(completion.needBytes, 60);

    // The other fakes, one line and one answer each.
    const cases = [
      [{ op: 'release', latest: 'v99.0.0' }, '/rest/system/upgrade', (a) => assert.equal(a.latest, 'v99.0.0')],
      [
        { op: 'lookup', ip: '203.0.113.9', answer: { country: '中国', city: '<i>x</i>' } },
        '/rest/svc/ip/lookup?ip=203.0.113.9',
        (a) => assert.deepEqual(a, { country: '中国', city: '<i>x</i>' }),
      ],
      [
        { op: 'listeners', value: { 'tcp://0.0.0.0:22000': { error: 'in use' } } },
        '/rest/system/status',
        (a) => assert.equal(a.connectionServiceStatus['tcp://0.0.0.0:22000'].error, 'in use'),
      ],
      [{ op: 'cpu', rate: 2000 }, '/rest/system/status', (a) => assert.ok(a.cpuPercent > 0)],
      [
        { op: 'discovery', cache: { [PEER]: ['tcp://192.0.2.7:22000'] } },
        '/rest/system/discovery',
        (a) => assert.deepEqual(a, { [PEER]: { addresses: ['tcp://192.0.2.7:22000'] } }),
      ],
      [
        { op: 'connections', value: { total: { inBytesTotal: 2048 } } },
        '/rest/system/connections',
        (a) => assert.equal(a.total.inBytesTotal, 2048),
      ],
      [
        { op: 'folder', folder: 'f1', versions: { 'a.txt': [{ versionTime: '2026-01-02T03:04:05Z', modTime: '2026-01-01T00:00:00Z', size: 7 }] } },
        '/rest/folder/versions?folder=f1',
        (a) => assert.deepEqual(a['a.txt'].map((v) => [Date.parse(v.versionTime), v.size]), [[Date.parse('2026-01-02T03:04:05Z'), 7]]),
      ],
      [
        { op: 'folderStats', value: { f1: { lastScan: '2026-01-02T03:04:05Z', lastFile: { filename: 'x<y', deleted: true } } } },
        '/rest/stats/folder',
        (a) => assert.deepEqual([Date.parse(a.f1.lastScan), a.f1.lastFile.filename, a.f1.lastFile.deleted], [Date.parse('2026-01-02T03:04:05Z'), 'x<y', true]),
      ],
      [{ op: 'warning', message: 'disk <b>full</b>' }, '/rest/system/error', (a) => assert.match(a.errors[0].message, /disk <b>full<\/b>/)],
    ];
    for (const [line, p, check] of cases) {
      await fx.send(line);
      check(await get(p));
    }
    // The lookup of an address no line named fails as the service does.
    assert.equal((await fx.rest('GET', '/rest/svc/ip/lookup?ip=198.51.100.1')).status, 503);

    // A saved ignore file comes back.
    const saved = await fx.rest('POST', '/rest/db/ignores?folder=f1', { ignore: ['*.tmp', '// note'] });
    assert.equal(saved.status, 200, saved.text);
    assert.deepEqual((await get('/rest/db/ignores?folder=f1')).ignore, ['*.tmp', '// note']);

    // A bad line is refused, changes nothing, and the fixture goes on.
    for (const bad of [{ op: 'nope' }, { op: 'folder', folder: 'f1', stateChanged: 'yesterday', state: 'idle' }]) {
      await assert.rejects(fx.send(bad), /fixture refused/);
    }
    assert.equal((await get('/rest/db/status?folder=f1')).state, 'syncing');
    assert.match((await fx.send({ op: 'mkdir', path: 'x/y' })).path, /\/x\/y$/);
    await assert.rejects(fx.send({ op: 'mkdir', path: '../out' }), /stay in the home/);
  } finally {
    assert.equal(await fx.close(), 0);
  }
});

test('events posted by a line reach the event poll, also before the first poll', async () => {
  const fx = await h.startFixture();
  try {
    await fx.event('StateChanged', { folder: 'f1', from: 'idle', to: 'scanning' });
    const first = await fx.rest('GET', '/rest/events?since=0&timeout=1');
    const posted = first.json.filter((e) => e.type === 'StateChanged');
    assert.deepEqual(posted.map((e) => e.data), [{ folder: 'f1', from: 'idle', to: 'scanning' }]);
    const last = first.json[first.json.length - 1].id;
    await fx.event('FolderSummary', { folder: 'f1', summary: { state: 'idle' } });
    const next = await fx.rest('GET', `/rest/events?since=${last}&timeout=1`);
    assert.deepEqual(next.json.map((e) => e.type), ['FolderSummary']);
    await assert.rejects(fx.event('NoSuchEvent', {}), /unknown event type/);
  } finally {
    assert.equal(await fx.close(), 0);
  }
});

test('restart, upgrade and shutdown stop serving; the first two serve again on the same port, an upgrade as the installed release', async () => {
  const cases = [
    { path: '/rest/system/restart', code: 3, again: true },
    { path: '/rest/system/upgrade', code: 4, again: true, release: 'v99.0.0' },
    { path: '/rest/system/shutdown', code: 0, again: false },
  ];
  for (const c of cases) {
    const fx = await h.startFixture();
    try {
      const addr = fx.addr;
      const before = (await fx.rest('GET', '/rest/system/version')).json;
      if (c.release) await fx.send({ op: 'release', latest: c.release });
      // An event poll waiting a minute does not hold the stop up.
      const poll = fx.rest('GET', '/rest/events?since=1000000&timeout=60', undefined, { patient: false }).catch(() => 'ended');
      await new Promise((resolve) => setTimeout(resolve, 200));
      const res = await fx.rest('POST', c.path);
      assert.equal(res.status, 200, `${c.path}: ${res.text}`);
      assert.deepEqual(await fx.waitNotice('stopped'), { notice: 'stopped', code: c.code });
      await assert.rejects(fx.rest('GET', '/rest/system/ping', undefined, { patient: false }), undefined, c.path);
      await poll;
      if (c.again) {
        assert.deepEqual(await fx.waitNotice('serving'), { notice: 'serving', addr });
        assert.equal((await fx.rest('GET', '/rest/system/ping')).status, 200);
        const after = (await fx.rest('GET', '/rest/system/version')).json;
        if (c.release) {
          assert.equal(after.version, c.release);
          assert.notEqual(after.longVersion, before.longVersion);
          assert.ok(after.longVersion.includes(c.release), after.longVersion);
          // Nothing newer than what now runs.
          const offer = (await fx.rest('GET', '/rest/system/upgrade')).json;
          assert.deepEqual([offer.running, offer.newer, offer.majorNewer], [c.release, false, false]);
        } else {
          assert.deepEqual(after, before);
        }
      }
    } finally {
      assert.equal(await fx.close(), 0);
    }
    assert.deepEqual(fx.notices.map((n) => n.notice), c.again ? ['stopped', 'serving'] : ['stopped'], c.path);
  }
});

test('a change of an option that needs a restart marks the configuration as not in sync', async () => {
  const fx = await h.startFixture();
  try {
    const inSync = async () => (await fx.rest('GET', '/rest/system/config/insync')).json.configInSync;
    const save = async (change) => {
      const cfg = (await fx.rest('GET', '/rest/system/config')).json;
      change(cfg.options);
      const res = await fx.rest('POST', '/rest/system/config', cfg);
      assert.equal(res.status, 200, res.text);
    };
    assert.equal(await inSync(), true);
    await save((o) => { o.localAnnounceEnabled = !o.localAnnounceEnabled; });
    // The committers run after the answer.
    for (let i = 0; i < 100 && (await inSync()); i++) await new Promise((r) => setTimeout(r, 50));
    assert.equal(await inSync(), false);
  } finally {
    assert.equal(await fx.close(), 0);
  }
});
