// The options dialog's form and the three-part body it posts to rest/config/options.
// Only what the user touched changes: both sections are copied whole from the current
// configuration, and addresses are rewritten only when their fields were edited.
(function (TW) {
  'use strict';

  // The translation keys of optionsBody's errors.
  const MESSAGES = Object.freeze({
    dataPortInvalid: 'The data port must be empty or a number from 1 to 65535.',
    guiPortInvalid: 'The GUI port must be a number from 1 to 65535.',
    rateInvalid: 'A rate limit must be a whole number of KiB/s.',
  });

  const DEFAULT_DATA_PORT = '22330';
  const DEFAULT_GUI_PORT = '8886';
  const DEFAULT_UPGRADE_INTERVAL_H = 12;
  const DATA_PORT_PREFIX = 'tcp://0.0.0.0:';

  function clone(v) {
    return v === undefined ? undefined : JSON.parse(JSON.stringify(v));
  }

  function sameJSON(a, b) {
    if (a === b) return true;
    if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
    if (Array.isArray(a) !== Array.isArray(b)) return false;
    const ka = Object.keys(a);
    const kb = Object.keys(b);
    if (ka.length !== kb.length) return false;
    return ka.every((k) => Object.prototype.hasOwnProperty.call(b, k) && sameJSON(a[k], b[k]));
  }

  // A port typed by the user: digits only, 1 to 65535; else null.
  function parsePort(text) {
    const t = String(text === undefined || text === null ? '' : text).trim();
    if (!/^[0-9]{1,5}$/.test(t)) return null;
    const n = Number(t);
    return n >= 1 && n <= 65535 ? n : null;
  }

  // The data-port field for a stored list of listen addresses. A list of another form
  // is shown as it is (and kept, unless the field is edited). The server stores the
  // two entries sorted, "relay" first.
  function dataPortField(list) {
    if (Array.isArray(list) && list.length === 1 && list[0] === 'default') return '';
    if (Array.isArray(list) && list.length === 2 && list.includes('relay')) {
      const tcp = list[0] === 'relay' ? list[1] : list[0];
      if (typeof tcp === 'string' && tcp.startsWith(DATA_PORT_PREFIX)) {
        const port = tcp.slice(DATA_PORT_PREFIX.length);
        if (parsePort(port) !== null && String(parsePort(port)) === port) return port;
      }
    }
    return Array.isArray(list) ? list.join(', ') : '';
  }

  // {value: listen addresses} or {error}. stored: the list in the configuration.
  function listenAddresses(field, stored) {
    if (field === dataPortField(stored)) return {value: clone(stored)};
    const t = String(field === undefined || field === null ? '' : field).trim();
    if (t === '' || t === DEFAULT_DATA_PORT) return {value: ['default']};
    const port = parsePort(t);
    if (port === null) return {error: 'dataPortInvalid'};
    return {value: [DATA_PORT_PREFIX + port, 'relay']};
  }

  function splitHostPort(address) {
    const a = String(address || '');
    if (a.startsWith('[')) {
      const end = a.indexOf(']');
      if (end > 0) return {host: a.slice(1, end), port: a.slice(end + 1).replace(/^:/, '')};
    }
    const colon = a.lastIndexOf(':');
    if (colon < 0) return {host: a, port: ''};
    return {host: a.slice(0, colon), port: a.slice(colon + 1)};
  }

  function isLoopbackHost(host) {
    const h = host.toLowerCase();
    return h === 'localhost' || h === '::1' || /^127\.[0-9]+\.[0-9]+\.[0-9]+$/.test(h);
  }

  // The port field and the switch that forbids remote access, from the stored GUI address.
  function guiAddressFields(address) {
    const {host, port} = splitHostPort(address);
    return {guiPort: port || DEFAULT_GUI_PORT, forbidRemote: isLoopbackHost(host)};
  }

  // {value: GUI address} or {error}; the stored address is kept unless a field changed.
  function guiAddress(fields, stored) {
    const before = guiAddressFields(stored);
    if (String(fields.guiPort) === before.guiPort && !!fields.forbidRemote === before.forbidRemote) {
      return {value: stored};
    }
    const t = String(fields.guiPort === undefined ? '' : fields.guiPort).trim();
    const port = t === '' ? Number(DEFAULT_GUI_PORT) : parsePort(t);
    if (port === null) return {error: 'guiPortInvalid'};
    return {value: (fields.forbidRemote ? '127.0.0.1:' : ':') + port};
  }

  // 'none', 'stable' or 'candidate' (release candidates) from the options section.
  function upgradeKind(options) {
    if (!(options.autoUpgradeIntervalH > 0)) return 'none';
    return options.upgradeToPreReleases ? 'candidate' : 'stable';
  }

  // The options with the chosen kind of automatic upgrades. Release candidates send
  // usage reports: accepted and seen at the newest report version.
  function withUpgradeKind(options, kind, urVersionMax) {
    const o = clone(options);
    if (kind === 'none') {
      o.autoUpgradeIntervalH = 0;
      return o;
    }
    if (!(o.autoUpgradeIntervalH > 0)) o.autoUpgradeIntervalH = DEFAULT_UPGRADE_INTERVAL_H;
    o.upgradeToPreReleases = kind === 'candidate';
    if (kind === 'candidate') {
      o.urAccepted = urVersionMax;
      o.urSeen = urVersionMax;
    }
    return o;
  }

  function ownDevice(config, myID) {
    return (config.devices || []).find((d) => d.deviceID === myID);
  }

  // The form of the general, interface and advanced tabs.
  function optionsForm(config, myID) {
    const o = config.options || {};
    const g = config.gui || {};
    const me = ownDevice(config, myID);
    return Object.assign({
      deviceName: me ? me.name : '',
      upgrades: upgradeKind(o),
      defaultFolderPath: o.defaultFolderPath || '',
      guiUser: g.user || '',
      // The stored hash, posted back unchanged unless a new password is typed.
      guiPassword: g.password || '',
      startBrowser: !!o.startBrowser,
      useTLS: !!g.useTLS,
      theme: g.theme || 'default',
      maxRecvKbps: o.maxRecvKbps || 0,
      maxSendKbps: o.maxSendKbps || 0,
      limitBandwidthInLan: !!o.limitBandwidthInLan,
      dataPort: dataPortField(o.listenAddresses),
      setLowPriority: !!o.setLowPriority,
    }, guiAddressFields(g.address));
  }

  function rate(text) {
    const t = String(text).trim();
    return /^[0-9]+$/.test(t) ? Number(t) : null;
  }

  // {body, changed, themeChanged, tlsChanged} or {error}. The body carries both whole
  // sections of the current configuration with the form applied.
  function optionsBody(config, form, myID, urVersionMax) {
    const stored = optionsForm(config, myID);
    let options = clone(config.options) || {};
    const gui = clone(config.gui) || {};

    if (form.upgrades !== stored.upgrades) {
      options = withUpgradeKind(options, form.upgrades, urVersionMax);
    }
    const listen = listenAddresses(form.dataPort, options.listenAddresses);
    if (listen.error) return {error: listen.error};
    options.listenAddresses = listen.value;
    const address = guiAddress(form, gui.address);
    if (address.error) return {error: address.error};
    gui.address = address.value;

    const recv = rate(form.maxRecvKbps);
    const send = rate(form.maxSendKbps);
    if (recv === null || send === null) return {error: 'rateInvalid'};
    const set = (section, key, value, before) => {
      if (!sameJSON(value, before)) section[key] = value;
    };
    set(options, 'maxRecvKbps', recv, stored.maxRecvKbps);
    set(options, 'maxSendKbps', send, stored.maxSendKbps);
    set(options, 'limitBandwidthInLan', !!form.limitBandwidthInLan, stored.limitBandwidthInLan);
    set(options, 'startBrowser', !!form.startBrowser, stored.startBrowser);
    set(options, 'setLowPriority', !!form.setLowPriority, stored.setLowPriority);
    set(options, 'defaultFolderPath', form.defaultFolderPath, stored.defaultFolderPath);
    set(gui, 'user', form.guiUser, stored.guiUser);
    set(gui, 'password', form.guiPassword, stored.guiPassword);
    set(gui, 'useTLS', !!form.useTLS, stored.useTLS);
    set(gui, 'theme', form.theme, stored.theme);

    const deviceName = form.deviceName;
    const changed = !sameJSON(options, config.options) || !sameJSON(gui, config.gui) ||
        deviceName !== stored.deviceName;
    return {
      body: {options, gui, deviceName},
      changed,
      themeChanged: gui.theme !== (config.gui || {}).theme,
      tlsChanged: !!gui.useTLS !== !!(config.gui || {}).useTLS,
    };
  }

  // The form to post when the configuration changed while the dialog was open: the
  // current configuration's form with only the fields the user edited since opening.
  function touchedForm(opened, edited, current) {
    const out = Object.assign({}, current);
    for (const k of Object.keys(edited)) {
      if (!sameJSON(edited[k], opened[k])) out[k] = edited[k];
    }
    return out;
  }

  // The same three-part body with other options, as the usage-report answer posts it.
  function optionsOnlyBody(config, options, myID) {
    const me = ownDevice(config, myID);
    return {options: clone(options), gui: clone(config.gui) || {}, deviceName: me ? me.name : ''};
  }

  const api = {
    MESSAGES,
    parsePort,
    dataPortField,
    listenAddresses,
    guiAddressFields,
    guiAddress,
    upgradeKind,
    withUpgradeKind,
    optionsForm,
    optionsBody,
    touchedForm,
    optionsOnlyBody,
    sameJSON,
  };
  TW.optionsEdit = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(globalThis.TW = globalThis.TW || {});
