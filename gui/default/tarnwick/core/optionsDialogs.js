// The options dialog (general, interface, advanced, custom discovery, support) and the
// usage-report question. Both post the three-part body of rest/config/options.
(function (TW) {
  'use strict';
  const core = (TW.core = TW.core || {components: {}, directives: {}, services: {}});

  // Failures of these requests are the dialog's to show, not the HTTP-error dialog's.
  const LOCAL = {expected: true};
  // Typing in the custom discovery text asks the server after this pause.
  const DISCOVERY_CHECK_DELAY_MS = 300;


  async function postOptions(http, body) {
    const res = await TW.calls.settle(http.post('config/options', body, LOCAL));
    return res.ok ? {ok: true} : {failed: res.text || String(res.status)};
  }

  core.components['tw-options-dialog'] = {
    template: '#tw-options-dialog',
    inject: ['http'],
    data: () => ({
      shown: false,
      tab: 'general',
      // The form as opened and as edited (optionsEdit.optionsForm).
      opened: null,
      form: null,
      // The custom discovery text: as read, as edited, and the marks of its lines.
      discovery: {loaded: false, original: '', text: '', marks: [], loadFailed: ''},
      error: '',
      failed: '',
      saving: false,
    }),
    computed: {
      c() {
        return this.$root;
      },
      messages() {
        return TW.optionsEdit.MESSAGES;
      },
      themes() {
        const list = (this.c.themes || []).slice();
        if (this.form && !list.includes(this.form.theme)) list.push(this.form.theme);
        return list;
      },
      qrSrc() {
        return 'qr/?text=' + encodeURIComponent(this.c.myID);
      },
      discoveryMarks() {
        return this.discovery.marks.filter((m) => m.status !== 'ok');
      },
    },
    created() {
      this.checkDiscovery = TW.inputChecks.discoveryChecker(this.http);
      this.discoveryTimer = null;
    },
    methods: {
      async open() {
        if (!this.c.config) return;
        this.opened = TW.optionsEdit.optionsForm(this.c.config, this.c.myID);
        this.form = Object.assign({}, this.opened);
        this.tab = 'general';
        this.error = '';
        this.failed = '';
        this.discovery = {loaded: false, original: '', text: '', marks: [], loadFailed: ''};
        this.shown = true;
        const d = this.discovery;
        const res = await TW.calls.settle(this.http.get('discovery/custom', undefined, LOCAL));
        if (this.discovery !== d) return;  // closed and opened again meanwhile
        if (!res.ok) {
          // Saving without the stored text would replace it with an empty one.
          d.loadFailed = res.text || String(res.status);
          return;
        }
        d.original = String((res.data && res.data.custom) || '');
        d.text = d.original;
        d.loaded = true;
        this.markDiscovery();
      },
      close() {
        clearTimeout(this.discoveryTimer);
        this.shown = false;
        this.form = null;
      },
      discoveryTyped() {
        clearTimeout(this.discoveryTimer);
        this.discoveryTimer = setTimeout(() => this.markDiscovery(), DISCOVERY_CHECK_DELAY_MS);
      },
      async markDiscovery() {
        const d = this.discovery;
        const marks = await this.checkDiscovery(d.text);
        if (marks && this.discovery === d) d.marks = marks;
      },
      async save() {
        if (!this.form || this.saving) return;
        this.error = '';
        this.failed = '';
        const c = this.c;
        // Edits over the configuration as it is now: changes made elsewhere meanwhile stay.
        const form = TW.optionsEdit.touchedForm(this.opened, this.form,
          TW.optionsEdit.optionsForm(c.config, c.myID));
        const made = TW.optionsEdit.optionsBody(c.config, form, c.myID, c.system.urVersionMax);
        if (made.error) {
          this.error = made.error;
          return;
        }
        const d = this.discovery;
        const discoveryChanged = d.loaded && d.text !== d.original;
        this.saving = true;
        if (made.changed) {
          const res = await postOptions(this.http, made.body);
          if (!res.ok) {
            this.saving = false;
            this.failed = res.failed;
            return;
          }
          this.opened = Object.assign({}, this.form);
        }
        if (discoveryChanged) {
          const res = await TW.inputChecks.saveCustomDiscovery(this.http, d.text);
          if (!res.ok) {
            this.saving = false;
            this.failed = res.failed || '?';
            return;
          }
        }
        this.saving = false;
        this.close();
        if (made.changed) c.refreshConfig();
        if (discoveryChanged) c.refreshCustomDiscovery();
        if (!made.changed) return;
        // The page's files come from the new theme.
        if (made.themeChanged) {
          location.reload();
          return;
        }
        // The GUI listens anew under the other scheme: move there once it does.
        if (made.tlsChanged) {
          c.restarting = true;
          const to = TW.systemActions.switchedSchemeURL(location.href, !!made.body.gui.useTLS);
          setTimeout(() => location.assign(to), TW.systemActions.SCHEME_SWITCH_DELAY_MS);
        }
      },
    },
  };

  // The usage-report question: asked while reporting was neither accepted nor refused
  // for the newest version (a never answered one four hours after the first visit).
  core.components['tw-usage-question'] = {
    template: '#tw-usage-question',
    inject: ['http'],
    data: () => ({
      now: Date.now(),
      answered: false,
      preview: null,
      failed: '',
      saving: false,
    }),
    computed: {
      c() {
        return this.$root;
      },
      max() {
        return this.c.system && this.c.system.urVersionMax;
      },
      shown() {
        const config = this.c.config;
        if (this.answered || !config || !config.options || !(this.max > 0)) return false;
        return TW.usageReport.shouldAsk(config.options, this.max, this.firstVisitMs, this.now);
      },
    },
    created() {
      this.firstVisitMs = TW.usageReport.firstVisit(TW.usageReport.cookieJar(document), Date.now());
      this.clock = setInterval(() => (this.now = Date.now()), 60000);
    },
    unmounted() {
      clearInterval(this.clock);
    },
    methods: {
      async showPreview() {
        const res = await TW.calls.settle(this.http.get('svc/report', {version: this.max}, LOCAL));
        this.preview = res.ok ? JSON.stringify(res.data, null, 2) : (res.text || String(res.status));
      },
      async answer(accept) {
        if (this.saving) return;
        const c = this.c;
        const options = accept ? TW.usageReport.accepted(c.config.options, this.max) :
          TW.usageReport.declined(c.config.options, this.max);
        this.saving = true;
        this.failed = '';
        const res = await postOptions(this.http,
          TW.optionsEdit.optionsOnlyBody(c.config, options, c.myID));
        this.saving = false;
        if (!res.ok) {
          this.failed = res.failed;
          return;
        }
        this.answered = true;
        this.preview = null;
        c.refreshConfig();
      },
    },
  };
})(globalThis.TW = globalThis.TW || {});
