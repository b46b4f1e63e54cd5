// The export and import dialog: the configuration downloaded as a settings file, and
// the folders of a chosen or dropped settings file added to this device.
(function (TW) {
  'use strict';
  const core = (TW.core = TW.core || {components: {}, directives: {}, services: {}});

  // The object URL stays valid this long after the click that downloads it.
  const REVOKE_DELAY_MS = 10000;

  core.components['tw-settings-file-dialog'] = {
    template: '#tw-settings-file-dialog',
    inject: ['http'],
    data: () => ({
      shown: false,
      importing: false,
      dragging: false,
      // {added, skipped}: folder names, never IDs.
      result: null,
      // {key, text}: the failure's message key and the server's text.
      failure: null,
    }),
    computed: {
      c() {
        return this.$root;
      },
    },
    methods: {
      open() {
        this.result = null;
        this.failure = null;
        this.dragging = false;
        this.shown = true;
      },
      close() {
        this.shown = false;
      },
      exportFile() {
        if (!this.c.config) return;
        const text = TW.settingsFile.exportText(this.c.config, globalThis.LZString);
        const url = URL.createObjectURL(new Blob([text], {type: 'application/octet-stream'}));
        const link = document.createElement('a');
        link.href = url;
        link.download = TW.settingsFile.exportFileName(new Date());
        link.style.display = 'none';
        document.body.appendChild(link);
        link.click();
        document.body.removeChild(link);
        setTimeout(() => URL.revokeObjectURL(url), REVOKE_DELAY_MS);
      },
      chosen(ev) {
        const input = ev.target;
        const file = input.files && input.files[0];
        // The same file may be chosen again after a failure.
        input.value = '';
        if (file) this.importFile(file);
      },
      dropped(ev) {
        this.dragging = false;
        const file = ev.dataTransfer && ev.dataTransfer.files && ev.dataTransfer.files[0];
        if (file) this.importFile(file);
      },
      async importFile(file) {
        if (this.importing) return;
        this.importing = true;
        this.result = null;
        this.failure = null;
        const res = await TW.settingsFile.importFile(file, this.http, globalThis.LZString);
        this.importing = false;
        if (res.error) {
          this.failure = {key: TW.settingsFile.MESSAGES[res.error] || TW.settingsFile.MESSAGES.importFailed,
            text: res.text || ''};
          return;
        }
        this.result = {added: res.added, skipped: res.skipped};
        if (res.added.length) this.c.refreshConfig();
      },
    },
  };
})(globalThis.TW = globalThis.TW || {});
