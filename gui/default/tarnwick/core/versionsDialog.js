// Restoring archived versions: the tree of versioned files with a name filter and a range of
// version times, one version or none per file, newest, oldest or none per directory, and
// the restore. Version times stay the server's texts from answer to request.
(function (TW) {
  'use strict';
  const core = (TW.core = TW.core || {components: {}, directives: {}, services: {}});
  const vr = () => TW.versionsRestore;

  // <tw-date-range :presets v-model>: the preset ranges offered, and two days of our own.
  // The value: {key ('allTime', a preset's key or 'days'), from, to, fromDay, toDay}.
  core.components['tw-date-range'] = {
    template: '#tw-date-range',
    props: {presets: Array, modelValue: Object},
    emits: ['update:modelValue'],
    data: () => ({messages: TW.versionsRestore.MESSAGES}),
    methods: {
      preset(r) {
        this.$emit('update:modelValue', {key: r.key, from: r.from, to: r.to, fromDay: '', toDay: ''});
      },
      days(fromDay, toDay) {
        const r = vr().dayRange(fromDay, toDay);
        this.$emit('update:modelValue', {key: 'days', from: r.from, to: r.to, fromDay, toDay});
      },
    },
  };

  const ALL_TIME = () => ({key: 'allTime', from: -Infinity, to: Infinity, fromDay: '', toDay: ''});

  core.components['tw-versions-dialog'] = {
    template: '#tw-versions-dialog',
    inject: ['http'],
    data: () => ({
      // null, or {id, name, all (the answer), loading, loadFailed, name filter `filter`,
      // range, selection {path: versionTime}, closed {directory path: true}, restoring,
      // failed (text), errors [{path, error}]}.
      v: null,
    }),
    computed: {
      c() {
        return this.$root;
      },
      // The versions the filters leave.
      shown() {
        if (!this.v) return {};
        return vr().filterVersions(this.v.all, {name: this.v.filter, from: this.v.range.from,
          to: this.v.range.to});
      },
      presets() {
        return this.v ? vr().presetRanges(this.v.all, new Date()) : [];
      },
      // The tree as rows, children below their open directory.
      rows() {
        const out = [];
        const walk = (node, depth) => {
          for (const child of node.children) {
            const dir = !!child.children;
            out.push({node: child, depth, dir});
            if (dir && !this.v.closed[child.path]) walk(child, depth + 1);
          }
        };
        if (this.v) walk(vr().versionTree(this.shown), 0);
        return out;
      },
      chosen() {
        return this.v ? vr().visibleSelection(this.v.selection, this.shown) : {};
      },
      chosenCount() {
        return Object.keys(this.chosen).length;
      },
    },
    methods: {
      async open(id) {
        const f = this.c.folders[id];
        if (!f) return;
        this.v = {id, name: this.c.folderName(f), all: {}, loading: true, loadFailed: '', filter: '',
          range: ALL_TIME(), selection: {}, closed: {}, restoring: false, failed: '', errors: []};
        const v = this.v;
        const res = await vr().loadVersions(this.http, id);
        if (this.v !== v) return;
        v.loading = false;
        if (res.failed !== undefined) v.loadFailed = res.failed || '?';
        else v.all = res.versions;
      },
      close() {
        this.v = null;
      },
      toggle(path) {
        this.v.closed = Object.assign({}, this.v.closed, {[path]: !this.v.closed[path]});
      },
      chooseFile(path, time) {
        this.v.selection = vr().chooseFile(this.v.selection, path, time || null);
      },
      chooseDirectory(path, mode) {
        this.v.selection = vr().chooseDirectory(this.v.selection, this.shown, path, mode);
      },
      describe(version) {
        return this.c.$f.datetime(version.versionTime) + ' · ' + this.c.bytes(version.size);
      },
      async restore() {
        const v = this.v;
        if (!v || v.restoring || !this.chosenCount) return;
        v.restoring = true;
        v.failed = '';
        v.errors = [];
        const res = await vr().restore(this.http, v.id, this.chosen);
        v.restoring = false;
        if (res.closed) {
          if (this.v === v) this.v = null;
          return;
        }
        if (res.failed !== undefined) {
          v.failed = res.failed || '?';
          return;
        }
        v.errors = res.errors;
        // The others are restored: a second try posts only what failed.
        const failed = {};
        for (const e of res.errors) {
          if (v.selection[e.path] !== undefined) failed[e.path] = v.selection[e.path];
        }
        v.selection = failed;
      },
    },
  };
})(globalThis.TW = globalThis.TW || {});
