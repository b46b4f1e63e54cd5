// TarnwickController: the root component. Holds what the page knows of the
// daemon, follows it through the event poll and the refresh schedule.
(function (TW) {
  'use strict';
  const core = (TW.core = TW.core || {components: {}, directives: {}, services: {}});
  const kUnitsKey = 'tw.units';

  // Calls fn at most once per `ms`, the last call of a burst included.
  function debounce(fn, ms) {
    let timer = null;
    return () => {
      clearTimeout(timer);
      timer = setTimeout(fn, ms);
    };
  }

  core.components.TarnwickController = {
    template: '#tw-main',
    inject: ['http', 'locale'],
    data: () => ({
      tabNames: TW.core.names.tabNames,
      myID: (globalThis.metadata && metadata.deviceID) || '',
      online: false,
      everOnline: false,
      restarting: false,
      httpError: null,
      tab: 'folders',
      units: 'binary',
      openFolder: null,  // folder ID whose details show; never rendered
      openDevice: null,
      config: null,
      folders: {},
      devices: [],
      configInSync: true,
      summaries: {},
      scanProgress: {},
      folderStats: {},
      folderRates: null,
      connections: {},
      connRates: null,
      completion: {},
      deviceStats: {},
      system: {},
      version: null,
      upgrade: null,
      warnings: [],
      discovery: {},
      customDiscovery: '',
      storages: [],
      themes: [],
      report: null,
      history: [],
      downloads: {},
      places: {},
    }),

    computed: {
      folderList() {
        const list = Object.entries(this.folders).map(([id, f]) => ({id, f}));
        list.sort((a, b) => this.folderName(a.f).localeCompare(this.folderName(b.f)) ||
          (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
        return list;
      },
      otherDevices() {
        return this.devices.filter((d) => d.deviceID !== this.myID);
      },
      myName() {
        const me = this.devices.find((d) => d.deviceID === this.myID);
        return me ? me.name : '';
      },
      totals() {
        const t = {localBytes: 0, localFiles: 0, localDirectories: 0};
        for (const s of Object.values(this.summaries)) {
          for (const k of Object.keys(t)) t[k] += TW.filters.alwaysNumber(s[k]);
        }
        return t;
      },
      pageIcon() {
        const gui = (this.config && this.config.gui) || {};
        return TW.state.pageIcon({
          folderStates: Object.keys(this.folders).map((id) => this.folderState(id)),
          devices: this.otherDevices.map((d) => ({paused: !!d.paused,
            known: !!this.connections[d.deviceID]})),
          configInSync: this.configInSync,
          warnings: this.warnings.length,
          rejections: 0,
          offline: this.everOnline && !this.online,
          gui: {address: gui.address, user: gui.user, password: gui.password},
        });
      },
      totalRates() {
        return (this.connRates && this.connRates.total) || {in: 0, out: 0, inRate: 0, outRate: 0};
      },
      offlineShown() {
        return this.everOnline && !this.online && !this.restarting;
      },
    },

    watch: {
      // While restarting, only a poll sent after the restart began and after
      // the page last saw the daemon gone may tell that the new one is up.
      // Sync, so that no poll sent after the change counts as sent before it.
      restarting: {
        handler(now) {
          if (now && this.events) this.events.fence();
        },
        flush: 'sync',
      },
      online: {
        handler(now) {
          if (!now && this.restarting && this.events) this.events.fence();
        },
        flush: 'sync',
      },
      pageIcon: {
        handler(icon) {
          const link = document.getElementById('page-icon');
          if (link) link.href = 'assets/favicons/favicon-' + icon + '.png';
        },
        immediate: true,
      },
      myName: {
        handler(name) {
          document.title = name ? name + ' | tarnwick' : 'tarnwick';
        },
        immediate: true,
      },
    },

    created() {
      this.units = localStorage.getItem(kUnitsKey) === 'metric' ? 'metric' : 'binary';
      this.locator = new TW.location.Locator(
        (ip) => this.http.get('svc/ip/lookup', {ip}),
        (host) => (this.places = Object.assign({}, this.places, {[host]: true})));
      this.debounced = {
        deviceStats: debounce(() => this.refreshDeviceStats(), 2500),
        folderStats: debounce(() => this.refreshFolderStats(), 2500),
        history: debounce(() => this.refreshHistory(), 2500),
      };
      this.summaryAsked = {};
      this.historyRun = TW.api.serial(() =>
        this.quiet(this.http.get('events/disk', {limit: 25, timeout: 0})).then((list) => {
          if (Array.isArray(list)) this.history = list.slice().reverse();
        }));
      this.trackerReread = 0;
      this.events = new TW.events.Events({
        get: (url) => this.http.request(url.replace(/^rest\//, '').split('?')[0],
          {params: Object.fromEntries(new URLSearchParams(url.split('?')[1] || '')),
            expected: true}),
        online: (fresh) => this.wentOnline(fresh),
        offline: () => this.wentOffline(),
        dispatch: (ev) => this.handleEvent(ev),
      });
      this.events.start();
      setInterval(() => {
        if (!this.online) return;
        this.refreshStatus();
        this.refreshDiscovery();
        this.refreshCustomDiscovery();
        this.refreshWarnings();
      }, 10000);
      setInterval(() => this.online && this.refreshConnections(), 2000);
      setInterval(() => this.online && this.refreshFolderStats(), 5000);
    },

    methods: {
      // ---- names and display ----
      folderName(f) {
        return (f && (f.label || TW.filters.basename(f.path))) || '';
      },
      deviceName(id) {
        const d = this.devices.find((x) => x.deviceID === id);
        return (d && d.name) || String(id || '').slice(0, 7);
      },
      shortID(id) {
        return String(id || '').slice(0, 7);
      },
      bytes(n) {
        return this.units === 'metric' ? TW.filters.metric(n) : TW.filters.binary(n);
      },
      rate(n) {
        return this.units === 'metric' ? TW.filters.metric(n, 'B/s') : TW.filters.binary(n, 'B/s');
      },
      setUnits(u) {
        this.units = u;
        localStorage.setItem(kUnitsKey, u);
      },
      summary(id) {
        return this.summaries[id] || {};
      },
      folderState(id) {
        return TW.state.folderState(this.folders[id], this.summaries[id]);
      },
      folderDevices(id) {
        const f = this.folders[id];
        return ((f && f.devices) || []).map((d) => d.deviceID).filter((d) => d !== this.myID);
      },
      deviceCompletion(id) {
        return TW.completion.completion(Object.values(this.completion[id] || {})).completion;
      },
      deviceConnected(id) {
        const c = this.connections[id];
        return !!(c && c.connected);
      },
      deviceRates(id) {
        return (this.connRates && this.connRates.keys[id]) || {inRate: 0, outRate: 0};
      },
      folderRate(id) {
        return (this.folderRates && this.folderRates.keys[id]) || {inRate: 0, outRate: 0};
      },
      location(address) {
        void this.places;  // re-evaluated when a place arrives
        const l = this.locator.locate(address);
        if (l.kind === 'local') return '本机';
        if (l.kind === 'lan') return '局域网';
        return l.place;
      },
      progress(p) {
        return TW.progress.percentages(p);
      },
      daysSince(when) {
        const t = Date.parse(when);
        if (!Number.isFinite(t) || t <= 0) return null;
        return Math.max(0, Math.floor((Date.now() - t) / 86400000));
      },
      scanPercent(id) {
        const p = this.scanProgress[id];
        return p && p.total > 0 ? Math.floor((100 * p.current) / p.total) : 0;
      },
      toggleFolder(id) {
        this.openFolder = this.openFolder === id ? null : id;
      },
      toggleDevice(id) {
        this.openDevice = this.openDevice === id ? null : id;
      },

      // ---- online and offline ----
      // fresh: the answered poll was sent after the last fence (see watch).
      wentOnline(fresh) {
        if (this.restarting && !fresh) return;
        const was = this.online;
        this.online = true;
        if (was && this.everOnline) return;
        this.everOnline = true;
        this.restarting = false;
        this.refreshStatus();
        this.refreshDiscovery();
        this.refreshCustomDiscovery();
        this.refreshConfig();
        this.refreshDeviceStats();
        this.refreshFolderStats();
        this.refreshHistory();
        this.refreshThemes();
        this.refreshStorages();
        this.refreshVersion();
        this.refreshReport();
        this.refreshUpgrade();
        this.refreshWarnings();
        this.refreshConnections();
      },
      wentOffline() {
        this.online = false;
      },
      // From the HTTP layer: 'offline' or 'dialog' with the server's text.
      requestFailed(action, text, status) {
        if (action === 'offline') this.online = false;
        else this.httpError = {status, text: text || String(status)};
      },

      // ---- refreshes ----
      quiet(p) {
        return p.catch(() => null);
      },
      refreshStatus() {
        this.quiet(this.http.get('system/status')).then((s) => s && (this.system = s));
      },
      refreshDiscovery() {
        this.quiet(this.http.get('system/discovery')).then((d) => d && (this.discovery = d));
      },
      refreshCustomDiscovery() {
        this.quiet(this.http.get('discovery/custom')).then((d) => {
          if (d) this.customDiscovery = d.custom || '';
        });
      },
      refreshWarnings() {
        this.quiet(this.http.get('system/error')).then((d) => {
          if (d) this.warnings = d.errors || [];
        });
      },
      clearWarnings() {
        this.quiet(this.http.post('system/error/clear')).then(() => (this.warnings = []));
      },
      refreshConfig() {
        this.quiet(this.http.get('system/config')).then((c) => c && this.takeConfig(c));
      },
      refreshInSync() {
        this.quiet(this.http.get('system/config/insync')).then((d) => {
          if (d) this.configInSync = !!d.configInSync;
        });
      },
      takeConfig(c) {
        this.config = c;
        const folders = {};
        for (const f of c.folders || []) folders[f.id] = f;
        this.folders = folders;
        this.devices = (c.devices || []).slice().sort((a, b) =>
          String(a.name).localeCompare(String(b.name)) ||
          (a.deviceID < b.deviceID ? -1 : a.deviceID > b.deviceID ? 1 : 0));
        for (const id of Object.keys(folders)) this.refreshSummary(id);
        this.refreshInSync();
      },
      refreshSummary(id) {
        const now = Date.now();
        if (this.summaryAsked[id] && now - this.summaryAsked[id] < 1000) return;
        this.summaryAsked[id] = now;
        this.quiet(this.http.get('db/status', {folder: id})).then((s) => {
          if (s && this.folders[id]) this.summaries = Object.assign({}, this.summaries, {[id]: s});
        });
      },
      refreshConnections() {
        this.quiet(this.http.get('system/connections')).then((d) => {
          if (!d) return;
          const counters = {};
          for (const [id, c] of Object.entries(d.connections || {})) {
            counters[id] = {in: c.inBytesTotal, out: c.outBytesTotal};
          }
          const t = d.total || {};
          this.connRates = TW.rates.update(this.connRates, counters,
            {in: t.inBytesTotal, out: t.outBytesTotal}, Date.now());
          this.connections = d.connections || {};
          for (const id of Object.keys(this.connections)) {
            if (this.connections[id].connected) this.refreshCompletion(id);
          }
        });
      },
      refreshCompletion(dev) {
        for (const [fid, f] of Object.entries(this.folders)) {
          if (!(f.devices || []).some((d) => d.deviceID === dev)) continue;
          this.quiet(this.http.get('db/completion', {device: dev, folder: fid})).then((c) => {
            if (c) this.setCompletion(dev, fid, c);
          });
        }
      },
      setCompletion(dev, fid, c) {
        const per = Object.assign({}, this.completion[dev] || {}, {[fid]: c});
        this.completion = Object.assign({}, this.completion, {[dev]: per});
      },
      refreshDeviceStats() {
        this.quiet(this.http.get('stats/device')).then((d) => d && (this.deviceStats = d));
      },
      refreshFolderStats() {
        this.quiet(this.http.get('stats/folder')).then((d) => {
          if (!d) return;
          const counters = {};
          let tin = 0;
          let tout = 0;
          for (const [id, s] of Object.entries(d)) {
            counters[id] = {in: s.totalIncoming, out: s.totalOutgoing};
            tin += TW.filters.alwaysNumber(s.totalIncoming);
            tout += TW.filters.alwaysNumber(s.totalOutgoing);
          }
          this.folderRates = TW.rates.update(this.folderRates, counters, {in: tin, out: tout},
            Date.now());
          this.folderStats = d;
        });
      },
      // The history: no waiting on the server ("timeout" 0) and one request
      // at a time (TW.api.serial), so it never holds a second connection.
      refreshHistory() {
        this.historyRun();
      },
      refreshThemes() {
        this.quiet(fetch('themes.json').then((r) => r.json())).then((d) => {
          if (d) this.themes = d.themes || [];
        });
      },
      refreshStorages() {
        this.quiet(this.http.get('system/storeages')).then((d) => {
          if (Array.isArray(d)) this.storages = d;
        });
      },
      refreshVersion() {
        this.quiet(this.http.get('system/version')).then((v) => {
          if (!v) return;
          if (this.version && this.version.longVersion !== v.longVersion) {
            location.reload();
            return;
          }
          this.version = v;
        });
      },
      refreshReport() {
        this.quiet(this.http.get('svc/report')).then((r) => r && (this.report = r));
      },
      refreshUpgrade() {
        this.quiet(this.http.get('system/upgrade')).then((u) => (this.upgrade = u || null));
      },

      // ---- events ----
      handleEvent(ev) {
        const d = ev.data || {};
        switch (ev.type) {
          case 'StateChanged': {
            const old = this.summaries[d.folder] || {};
            const s = Object.assign({}, old, {state: d.to});
            if (d.error) s.error = d.error;
            else delete s.error;
            this.summaries = Object.assign({}, this.summaries, {[d.folder]: s});
            if (d.to === 'scanning') {
              const p = Object.assign({}, this.scanProgress);
              delete p[d.folder];
              this.scanProgress = p;
            }
            if (d.from === 'scanning' && d.to === 'idle') this.debounced.folderStats();
            break;
          }
          case 'LocalIndexUpdated':
            this.debounced.folderStats();
            this.debounced.history();
            break;
          case 'DeviceConnected':
            this.connections = Object.assign({}, this.connections, {[d.id]: {
              connected: true, inBytesTotal: 0, outBytesTotal: 0, address: d.addr, type: d.type,
              clientVersion: d.clientVersion || ''}});
            if (this.connRates) delete this.connRates.keys[d.id];
            if (!this.completion[d.id]) {
              this.completion = Object.assign({}, this.completion, {[d.id]: {}});
            }
            break;
          case 'DeviceDisconnected':
            if (this.connections[d.id]) {
              this.connections = Object.assign({}, this.connections,
                {[d.id]: Object.assign({}, this.connections[d.id], {connected: false})});
            }
            this.debounced.deviceStats();
            break;
          case 'ConfigSaved':
            this.takeConfig(d);
            break;
          case 'DownloadProgress':
            this.downloads = d;  // per folder, per file; shown through progress()
            break;
          case 'FolderSummary':
            if (this.folders[d.folder]) {
              this.summaries = Object.assign({}, this.summaries, {[d.folder]: d.summary || {}});
            }
            break;
          case 'FolderCompletion':
            this.setCompletion(d.device, d.folder, d);
            break;
          case 'FolderErrors': {
            const s = Object.assign({}, this.summaries[d.folder] || {},
              {pullErrors: (d.errors || []).length});
            this.summaries = Object.assign({}, this.summaries, {[d.folder]: s});
            break;
          }
          case 'FolderScanProgress':
            this.scanProgress = Object.assign({}, this.scanProgress, {[d.folder]:
              {current: d.current, total: d.total, rate: d.rate}});
            break;
          case 'TrackerDeviceDiscovered':
          case 'TrackerDeviceRemoved': {
            const now = Date.now();
            if (this.online && now - this.trackerReread >= 1000) {
              this.trackerReread = now;
              this.refreshConfig();
            }
            break;
          }
          default:
            break;  // "DeviceRejected", "FolderRejected" and the rest: nothing
        }
      },
    },
  };
})(globalThis.TW = globalThis.TW || {});
