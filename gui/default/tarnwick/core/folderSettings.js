// A folder's settings dialog (general, versioning and ignore patterns tabs) and the folder
// menu's entries for copying a secret, opening the folder or its trash.
(function (TW) {
  'use strict';
  const core = (TW.core = TW.core || {components: {}, directives: {}, services: {}});

  const TABS = ['general', 'versioning', 'ignores'];

  core.components['tw-folder-settings'] = {
    template: '#tw-folder-settings',
    inject: ['http'],
    data: () => ({
      // The dialog: null, or {id, name, base (the stored record), form, baseline (the record
      // the untouched form gives), tab, error, failed (the server's text; failedIgnores when the
      // patterns failed), saving, ignores: {loading, loadFailed, text, loaded}}.
      editing: null,
      // The secret copied last: {id, which}, or null.
      copied: null,
      // A secret the clipboard refused, shown to copy by hand: null, or {text}.
      copyFailed: null,
      // A failed action's text: null, or {key, text}.
      failure: null,
      tabs: TABS,
    }),
    computed: {
      c() {
        return this.$root;
      },
      canOpen() {
        return TW.folderEdit.canOpenFolders(globalThis.location && location.hostname);
      },
      messages() {
        return TW.folderEdit.MESSAGES;
      },
    },
    methods: {
      open(id, tab) {
        const f = this.c.folders[id];
        if (!f) return;
        const base = JSON.parse(JSON.stringify(f));
        const made = TW.folderEdit.folderRecord(TW.folderEdit.folderForm(base), base);
        this.editing = {
          id, name: this.c.folderName(f), base, form: TW.folderEdit.folderForm(base),
          baseline: JSON.stringify(made.record || null), tab: TABS.includes(tab) ? tab : 'general',
          error: '', failed: '', failedIgnores: false, saving: false,
          ignores: {loading: true, loadFailed: '', text: '', loaded: ''},
        };
        this.readIgnores(this.editing);
      },
      async readIgnores(ed) {
        const res = await TW.folderEdit.ignoresText(this.http, ed.id);
        if (this.editing !== ed) return;  // closed, or another folder's opened meanwhile
        ed.ignores.loading = false;
        // Without the saved lines, saving would replace them with whatever is in the box.
        if (res.failed !== undefined) {
          ed.ignores.loadFailed = res.failed || '?';
        } else {
          ed.ignores.text = res.text;
          ed.ignores.loaded = res.text;
        }
      },
      close() {
        this.editing = null;
      },
      // Posts what was changed: the folder record (with the stored record's other keys and
      // devices) and the ignore lines; the server's text stays in the dialog on failure.
      async save() {
        const ed = this.editing;
        if (!ed || ed.saving) return;
        ed.error = '';
        ed.failed = '';
        ed.failedIgnores = false;
        const made = TW.folderEdit.folderRecord(ed.form, ed.base);
        if (made.error) {
          ed.error = made.error;
          return;
        }
        const ig = ed.ignores;
        const ignoresChanged = !ig.loading && !ig.loadFailed && ig.text !== ig.loaded;
        ed.saving = true;
        if (JSON.stringify(made.record) !== ed.baseline) {
          const res = await TW.folderEdit.saveFolder(this.http, made.record);
          if (!res.ok) {
            ed.saving = false;
            ed.failed = res.failed || '?';
            return;
          }
          ed.baseline = JSON.stringify(made.record);
          this.c.refreshConfig();
        }
        if (ignoresChanged) {
          const res = await TW.folderEdit.saveIgnores(this.http, ed.id, ig.text);
          if (res.failed !== undefined) {
            ed.saving = false;
            ed.tab = 'ignores';
            ed.failedIgnores = true;
            ed.failed = res.failed || '?';
            return;
          }
          ig.text = res.text;
          ig.loaded = res.text;
        }
        ed.saving = false;
        if (this.editing === ed) this.editing = null;
      },

      // ---- the folder menu ----
      async copySecret(id, which) {
        const f = this.c.folders[id];
        const text = f && f[which];
        if (!text) return;
        if (await TW.core.copyText(text)) {
          this.copied = {id, which};
        } else {
          this.copied = null;
          this.copyFailed = {text};
        }
      },
      async openFolder(id, trash) {
        if (!this.canOpen) return;
        const res = await TW.folderEdit.openFolder(this.http, id, trash);
        if (!res.ok) {
          this.failure = {key: 'The folder could not be opened.', text: res.failed || ''};
        }
      },
    },
  };
})(globalThis.TW = globalThis.TW || {});
