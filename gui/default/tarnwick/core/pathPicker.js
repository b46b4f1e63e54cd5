// The folder path field: typed suggestions, the directory tree to pick from (with new
// directories) and the warning when the path lies inside, around or on another folder.
(function (TW) {
  'use strict';
  const core = (TW.core = TW.core || {components: {}, directives: {}, services: {}});

  // A node as the tree shows it: the picker's node plus what the view changes.
  function treeNode(n) {
    return Object.assign({open: false, loading: false, children: null}, n);
  }

  // <tw-folder-tree :home @pick>: the storage places as the root level, directories opened
  // on demand, shortcuts for the storage list and the home directory, new directories named
  // below the chosen one.
  core.components['tw-folder-tree'] = {
    template: '#tw-folder-tree',
    inject: ['http'],
    props: {home: {type: String, default: ''}},
    emits: ['pick'],
    data: () => ({
      roots: [],
      loading: false,
      chosen: '',
      // The new directory being named: null, or {parent (node), name, error, text, busy}.
      naming: null,
    }),
    computed: {
      // The open part of the tree, one row per node with its depth.
      rows() {
        const out = [];
        const walk = (nodes, depth) => {
          for (const node of nodes) {
            out.push({node, depth});
            if (node.open && node.children) walk(node.children, depth + 1);
            if (this.naming && this.naming.parent === node) {
              out.push({naming: true, depth: depth + 1});
            }
          }
        };
        walk(this.roots, 0);
        return out;
      },
      chosenNode() {
        return this.rows.map((r) => r.node).find((n) => n && n.folder && n.path === this.chosen);
      },
      messages() {
        return TW.folderPicker.MESSAGES;
      },
    },
    created() {
      this.showStorage();
    },
    methods: {
      async showStorage() {
        this.naming = null;
        this.loading = true;
        const res = await TW.calls.settle(this.http.get('system/storeages', undefined,
          {expected: true}));
        this.loading = false;
        this.roots = TW.folderPicker.rootNodes(res.ok ? res.data : []).map(treeNode);
      },
      showHome() {
        if (!this.home) return;
        this.naming = null;
        this.roots = [treeNode({title: this.home, path: this.home, folder: true, lazy: true})];
        const node = this.roots[0];  // the reactive one, so opening it shows
        this.choose(node);
        this.toggle(node);
      },
      // Opens a directory (asking the server each time) or closes it.
      async toggle(node) {
        if (!node.folder) return;
        if (node.open) {
          node.open = false;
          return;
        }
        node.open = true;
        node.loading = true;
        const children = await TW.folderPicker.openDirectory(this.http, node.path);
        node.loading = false;
        node.children = children.map(treeNode);
      },
      choose(node) {
        if (!node.folder) return;
        this.chosen = node.path;
        this.$emit('pick', node.path);
      },
      startNaming() {
        const parent = this.chosenNode;
        if (!parent) return;
        this.naming = {parent, name: '', error: '', text: '', busy: false};
      },
      async create() {
        const n = this.naming;
        if (!n || n.busy) return;
        n.error = '';
        n.text = '';
        n.busy = true;
        const res = await TW.folderPicker.createDirectory(this.http, n.parent.path, n.name,
          this.home);
        n.busy = false;
        if (res.error) {
          n.error = res.error;
          n.text = res.text || '';
          return;
        }
        if (this.naming === n) this.naming = null;
        // The parent read again shows the new directory, which becomes the chosen path.
        n.parent.open = false;
        await this.toggle(n.parent);
        this.chosen = res.path;
        this.$emit('pick', res.path);
      },
    },
  };

  // <tw-path-field v-model="path" :own-id input-id test-id readonly :warn>: the folder path
  // input with suggestions from the server while typing, the tree behind a button, and a
  // warning (not a refusal) naming the other folder the path lies inside of, contains or
  // equals. own-id: the edited folder, not compared with itself; warn false for a path that
  // is no folder's (the default folder path).
  core.components['tw-path-field'] = {
    template: '#tw-path-field',
    inject: ['http'],
    props: {
      modelValue: {type: String, default: ''},
      ownId: {type: String, default: ''},
      inputId: {type: String, default: 'tw-folder-path'},
      testId: {type: String, default: 'folder-path'},
      readonly: Boolean,
      warn: {type: Boolean, default: true},
    },
    emits: ['update:modelValue'],
    data: () => ({suggestions: [], focused: false, browsing: false}),
    computed: {
      c() {
        return this.$root;
      },
      home() {
        return (this.c.system && this.c.system.tilde) || '';
      },
      warning() {
        if (!this.warn) return null;
        return TW.folderPicker.pathConflict(this.modelValue,
          (this.c.config && this.c.config.folders) || [], this.ownId, this.home);
      },
      shownSuggestions() {
        if (!this.focused || this.readonly) return [];
        return this.suggestions.filter((s) => s !== this.modelValue);
      },
    },
    created() {
      this.suggest = TW.folderPicker.suggester(this.http);
    },
    methods: {
      async typed(text) {
        this.$emit('update:modelValue', text);
        const list = await this.suggest(text);
        if (list !== null) this.suggestions = list;
      },
      take(path) {
        this.typed(path);
      },
    },
  };
})(globalThis.TW = globalThis.TW || {});
