// The folder dialogs: a new folder (standard, or joined with a key), its secrets with copy
// buttons, and the folder menu's actions (pause and resume, rescan, removal after a question).
(function (TW) {
  'use strict';
  const core = (TW.core = TW.core || {components: {}, directives: {}, services: {}});

  // Copies text to the clipboard. navigator.clipboard exists only in secure contexts; a page
  // served over plain HTTP to another machine goes through a hidden text area and the copy
  // command. Resolves true when copied.
  async function copyText(text) {
    if (globalThis.isSecureContext && navigator.clipboard && navigator.clipboard.writeText) {
      try {
        await navigator.clipboard.writeText(text);
        return true;
      } catch (e) {
        // Refused (no permission): the copy command may still work.
      }
    }
    const area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.setAttribute('aria-hidden', 'true');
    area.style.position = 'fixed';
    area.style.top = '-1000px';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    let ok = false;
    try {
      ok = document.execCommand('copy');
    } catch (e) {
      ok = false;
    }
    document.body.removeChild(area);
    return ok;
  }
  core.copyText = copyText;

  core.components['tw-folder-dialogs'] = {
    template: '#tw-folder-dialogs',
    inject: ['http'],
    data: () => ({
      // The new-folder dialog: null, or {kind: 'standard'|'join', form, key, error, saving}.
      adding: null,
      verdict: {status: 'short'},
      // The secrets dialog: null, or {readWriteSecret, readOnlySecret}.
      secrets: null,
      copied: '',
      // The removal question: null, or {id, name}.
      removing: null,
      // A failed action's text, shown in its own dialog.
      failure: null,
      busy: false,
    }),
    computed: {
      c() {
        return this.$root;
      },
      messages() {
        return Object.assign({}, TW.folderEdit.MESSAGES, TW.inputChecks.MESSAGES);
      },
      joinValid() {
        // The verdict is read first: the checker itself is not reactive.
        const valid = this.verdict.status === 'valid';
        return !!(valid && this.adding && this.adding.kind === 'join' &&
          this.checker.isValid(this.adding.key));
      },
      canSave() {
        if (!this.adding || this.busy) return false;
        return this.adding.kind === 'standard' || this.joinValid;
      },
    },
    created() {
      this.checker = TW.inputChecks.joinChecker(this.http,
        () => (this.c.config && this.c.config.folders) || []);
    },
    methods: {
      options() {
        return (this.c.config && this.c.config.options) || {};
      },
      async openStandard() {
        this.busy = true;
        const form = await TW.folderEdit.standardFolderForm(this.http, this.options());
        this.busy = false;
        if (form.failed !== undefined) {
          this.failure = {key: 'Getting a new secret failed.', text: form.failed};
          return;
        }
        this.adding = {kind: 'standard', form, key: '', error: '', failed: ''};
      },
      openJoin() {
        this.verdict = {status: 'short'};
        this.checker.check('');
        this.adding = {kind: 'join', form: TW.folderEdit.newFolderForm(this.options()), key: '',
          error: '', failed: ''};
      },
      async keyTyped() {
        const answer = this.checker.check(this.adding.key);
        this.verdict = this.checker.state;  // 'checking' until the server answers
        const v = await answer;
        if (v && this.adding) this.verdict = v;
      },
      closeAdding() {
        this.adding = null;
        this.checker.check('');
        this.verdict = {status: 'short'};
      },
      async save() {
        const a = this.adding;
        if (!this.canSave) return;
        let form = a.form;
        if (a.kind === 'join') {
          form = Object.assign(TW.folderEdit.joinedFolderForm(this.options(), this.checker.state),
            {label: a.form.label, path: a.form.path, sendOnly: a.form.sendOnly});
        }
        const made = TW.folderEdit.folderRecord(form);
        a.failed = '';
        a.error = made.error || '';
        if (made.error) return;
        this.busy = true;
        const res = await TW.folderEdit.saveFolder(this.http, made.record);
        this.busy = false;
        if (!res.ok) {
          a.failed = res.failed || '?';
          return;
        }
        this.closeAdding();
        this.c.refreshConfig();
        if (a.kind === 'standard') {
          this.showSecrets(made.record);
        }
      },
      showSecrets(folder) {
        this.copied = '';
        this.secrets = {readWriteSecret: folder.readWriteSecret || '',
          readOnlySecret: folder.readOnlySecret || ''};
      },
      async copy(which) {
        this.copied = (await copyText(this.secrets[which])) ? which : 'failed';
      },

      // ---- the folder menu ----
      async setPaused(id, paused) {
        const f = this.c.folders[id];
        if (!f) return;
        this.report(await TW.folderEdit.saveFolder(this.http, TW.folderEdit.pausedRecord(f, paused)),
          'The folder could not be saved.');
        this.c.refreshConfig();
      },
      async rescan(id) {
        this.report(await TW.folderEdit.rescanFolder(this.http, id), 'The rescan failed.');
      },
      askRemove(id) {
        const f = this.c.folders[id];
        if (f) this.removing = {id, name: this.c.folderName(f)};
      },
      async remove() {
        const r = this.removing;
        this.removing = null;
        if (!r) return;
        this.report(await TW.folderEdit.removeFolder(this.http, r.id), 'The folder could not be removed.');
        if (this.c.openFolder === r.id) this.c.openFolder = null;
        this.c.refreshConfig();
      },
      report(res, key) {
        if (!res.ok) this.failure = {key, text: res.failed || ''};
      },
    },
  };
})(globalThis.TW = globalThis.TW || {});
