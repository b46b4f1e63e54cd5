const test = require('node:test');
const assert = require('node:assert/strict');
const oe = require('../../default/tarnwick/core/optionsEdit.js');

const ME = 'MYID';
function config(options, gui) {
  return {
    devices: [{deviceID: 'OTHER', name: 'other'}, {deviceID: ME, name: 'box'}],
    gui: Object.assign({
      enabled: true, address: '127.0.0.1:8886', user: 'u', password: '$2a$10$' + 'h'.repeat(53),
      useTLS: false, apiKey: 'key', theme: 'default',
    }, gui),
    options: Object.assign({
      listenAddresses: ['default'], maxRecvKbps: 0, maxSendKbps: 0, relaysEnabled: true,
      startBrowser: true, urAccepted: 0, urSeen: 0, autoUpgradeIntervalH: 0,
      upgradeToPreReleases: false, limitBandwidthInLan: false, defaultFolderPath: '~',
      setLowPriority: true, unackedNotificationIDs: ['n1'],
    }, options),
  };
}

function post(cfg, changes) {
  const form = Object.assign(oe.optionsForm(cfg, ME), changes);
  return oe.optionsBody(cfg, form, ME, 3);
}

const DATA_PORT_CASES = [
  // [typed data port, want listen addresses or error]
  ['', ['default']],
  ['22330', ['default']],
  [' 22000 ', ['tcp://0.0.0.0:22000', 'relay']],
  ['65535', ['tcp://0.0.0.0:65535', 'relay']],
  ['0', 'dataPortInvalid'],
  ['65536', 'dataPortInvalid'],
  ['x', 'dataPortInvalid'],
  ['22000x', 'dataPortInvalid'],
];
for (const [typed, want] of DATA_PORT_CASES) {
  test(`data port "${typed}"`, () => {
    // Stored as a two-entry list, so every typed value is an edit.
    const cfg = config({listenAddresses: ['tcp://0.0.0.0:1234', 'relay']});
    const got = post(cfg, {dataPort: typed});
    if (typeof want === 'string') {
      assert.equal(got.error, want);
    } else {
      assert.deepEqual(got.body.options.listenAddresses, want);
    }
  });
}

const KEPT_LIST_CASES = [
  // [stored listen addresses, field shown]
  [['default'], ''],
  [['tcp://0.0.0.0:22000', 'relay'], '22000'],
  // As the server stores it: sorted.
  [['relay', 'tcp://0.0.0.0:22000'], '22000'],
  [['relay', 'relay'], 'relay, relay'],
  [['tcp://:22000', 'quic://:22000'], 'tcp://:22000, quic://:22000'],
  [['default', 'tcp://10.0.0.1:5'], 'default, tcp://10.0.0.1:5'],
  [['tcp://0.0.0.0:022', 'relay'], 'tcp://0.0.0.0:022, relay'],
];
for (const [stored, field] of KEPT_LIST_CASES) {
  test(`listen list ${JSON.stringify(stored)} is shown as "${field}" and kept`, () => {
    const cfg = config({listenAddresses: stored});
    assert.equal(oe.optionsForm(cfg, ME).dataPort, field);
    const got = post(cfg, {maxRecvKbps: '10'});
    assert.deepEqual(got.body.options.listenAddresses, stored);
    assert.equal(got.changed, true);
  });
}

const GUI_ADDRESS_CASES = [
  // [stored address, form changes, want address or error]
  ['127.0.0.1:8886', {guiPort: '9000'}, '127.0.0.1:9000'],
  ['127.0.0.1:8886', {forbidRemote: false}, ':8886'],
  [':8886', {forbidRemote: true}, '127.0.0.1:8886'],
  ['0.0.0.0:8886', {guiPort: '8887'}, ':8887'],
  ['[::1]:8886', {guiPort: '8887'}, '127.0.0.1:8887'],
  ['127.0.0.1:8886', {guiPort: ''}, '127.0.0.1:8886'],
  ['127.0.0.1:8886', {guiPort: '70000'}, 'guiPortInvalid'],
  // Untouched: kept as stored, whatever its form.
  ['192.0.2.7:8886', {}, '192.0.2.7:8886'],
  ['localhost:8886', {deviceName: 'renamed'}, 'localhost:8886'],
];
for (const [stored, changes, want] of GUI_ADDRESS_CASES) {
  test(`GUI address ${stored} with ${JSON.stringify(changes)}`, () => {
    const got = post(config({}, {address: stored}), changes);
    if (want === 'guiPortInvalid') {
      assert.equal(got.error, want);
    } else {
      assert.equal(got.body.gui.address, want);
    }
  });
}

const UPGRADE_CASES = [
  // [stored interval, stored pre-releases, chosen kind, want interval, pre-releases, urAccepted]
  [24, false, 'none', 0, false, 0],
  [0, false, 'stable', 12, false, 0],
  [24, true, 'stable', 24, false, 0],
  [0, false, 'candidate', 12, true, 3],
  [6, false, 'candidate', 6, true, 3],
];
for (const [interval, pre, kind, wantInterval, wantPre, wantUr] of UPGRADE_CASES) {
  test(`upgrades from ${interval}h/${pre} to ${kind}`, () => {
    const cfg = config({autoUpgradeIntervalH: interval, upgradeToPreReleases: pre});
    const {body} = post(cfg, {upgrades: kind});
    assert.equal(body.options.autoUpgradeIntervalH, wantInterval);
    assert.equal(body.options.upgradeToPreReleases, wantPre);
    assert.equal(body.options.urAccepted, wantUr);
    assert.equal(body.options.urSeen, wantUr);
    assert.equal(oe.upgradeKind(body.options), kind);
  });
}

test('nothing touched: nothing changed and both whole sections are the stored ones', () => {
  const cfg = config({listenAddresses: ['tcp://:1', 'relay', 'x']});
  const got = post(cfg, {});
  assert.equal(got.changed, false);
  assert.deepEqual(got.body, {options: cfg.options, gui: cfg.gui, deviceName: 'box'});
});

test('a change carries every other key of both sections, the password hash unchanged', () => {
  const cfg = config();
  const got = post(cfg, {maxSendKbps: '100', deviceName: 'nas'});
  assert.equal(got.changed, true);
  assert.deepEqual(got.body.options, Object.assign({}, cfg.options, {maxSendKbps: 100}));
  assert.deepEqual(got.body.gui, cfg.gui);
  assert.equal(got.body.deviceName, 'nas');
  assert.equal(got.themeChanged, false);
  assert.equal(got.tlsChanged, false);
});

test('a typed password, theme and HTTPS switch are posted and reported', () => {
  const got = post(config(), {guiPassword: 'secret', theme: 'dark', useTLS: true});
  assert.equal(got.body.gui.password, 'secret');
  assert.equal(got.body.gui.apiKey, 'key');
  assert.equal(got.themeChanged, true);
  assert.equal(got.tlsChanged, true);
});

test('a rate that is not a whole number is refused', () => {
  assert.equal(post(config(), {maxRecvKbps: '-1'}).error, 'rateInvalid');
});

test('the usage-report body carries the gui section and own name', () => {
  const cfg = config();
  const options = Object.assign({}, cfg.options, {urAccepted: 3});
  assert.deepEqual(oe.optionsOnlyBody(cfg, options, ME), {options, gui: cfg.gui, deviceName: 'box'});
});

test('a configuration changed while the dialog was open keeps its changes; only edits apply', () => {
  const opened = config();
  const form = Object.assign(oe.optionsForm(opened, ME), {maxSendKbps: '100'});
  // Meanwhile someone else set the receive limit and renamed the device.
  const current = config({maxRecvKbps: 50});
  current.devices[1].name = 'renamed';
  const merged = oe.touchedForm(oe.optionsForm(opened, ME), form, oe.optionsForm(current, ME));
  const got = oe.optionsBody(current, merged, ME, 3);
  assert.equal(got.body.options.maxRecvKbps, 50);
  assert.equal(got.body.options.maxSendKbps, 100);
  assert.equal(got.body.deviceName, 'renamed');
  // Stale, the open-time form would have put both back.
  const stale = oe.optionsBody(current, form, ME, 3);
  assert.deepEqual([stale.body.options.maxRecvKbps, stale.body.deviceName], [0, 'box']);
});
