// A folder's list dialogs: the needed files (pages, bring to front, download progress), the
// failed files (pages) and the peers (completion, rates, address and its place, version);
// and the page links they share.
(function (TW) {
  'use strict';
  const core = (TW.core = TW.core || {components: {}, directives: {}, services: {}});

  // <tw-pager :page :perpage :total @page @perpage>: links to the pages and the page size.
  core.components['tw-pager'] = {
    template: '#tw-pager',
    props: {page: Number, perpage: Number, total: Number},
    emits: ['page', 'perpage'],
    data: () => ({sizes: TW.folderLists.PAGE_SIZES}),
    computed: {
      pages() {
        return TW.folderLists.pageCount(this.total, this.perpage, this.page);
      },
      numbers() {
        return TW.folderLists.pageWindow(this.page, this.pages);
      },
    },
    methods: {
      go(p) {
        if (p >= 1 && p <= this.pages && p !== this.page) this.$emit('page', p);
      },
    },
  };

  // The parts of a download's progress bar, in drawing order, with their colours.
  const PROGRESS_PARTS = [
    ['reused', 'bg-info'],
    ['copiedFromOrigin', 'bg-primary'],
    ['copiedFromElsewhere', 'bg-secondary'],
    ['pulled', 'bg-success'],
    ['pulling', 'bg-warning progress-bar-striped progress-bar-animated'],
  ];

  // A finished download leaves the next "DownloadProgress"; the needed list is read again
  // at most this often while files finish.
  const REREAD_MS = 500;

  // A list dialog's state: the folder, its page, the rows shown and how reading them went.
  function listState(id, name) {
    return {id, name, page: 1, perpage: TW.folderLists.PAGE_SIZES[0], rows: [], loading: true,
      failed: ''};
  }

  core.components['tw-folder-lists'] = {
    template: '#tw-folder-lists',
    inject: ['http'],
    data: () => ({
      // Each null, or listState(...).
      needed: null,
      failures: null,
      // null, or {id, name, completions: {deviceID: answer}, loading}.
      peers: null,
      parts: PROGRESS_PARTS,
      messages: TW.folderLists.MESSAGES,
    }),
    computed: {
      c() {
        return this.$root;
      },
      neededTotal() {
        return this.needed ? TW.state.neededItems(this.c.summary(this.needed.id)) : 0;
      },
      failedTotal() {
        return this.failures ? TW.filters.alwaysNumber(this.c.summary(this.failures.id).pullErrors) :
          0;
      },
      // The open folder's "DownloadProgress" entries, by file name.
      downloads() {
        return (this.needed && (this.c.downloads || {})[this.needed.id]) || {};
      },
      peerList() {
        if (!this.peers) return [];
        return TW.folderLists.folderPeers(this.c.folders[this.peers.id], this.c.connections,
          this.c.myID);
      },
    },
    watch: {
      downloads(now, before) {
        if (Object.keys(before).some((name) => !(name in now))) this.rereadNeeded();
      },
    },
    created() {
      this.neededSeq = TW.calls.sequence();
      this.failedSeq = TW.calls.sequence();
      this.rereadTimer = null;
    },
    beforeUnmount() {
      clearTimeout(this.rereadTimer);
    },
    methods: {
      folderName(id) {
        return this.c.folderName(this.c.folders[id]);
      },
      // An answer of folderLists: the rows, or the server's text.
      take(state, res) {
        state.loading = false;
        if (res.failed !== undefined) {
          state.failed = res.failed || '?';
          state.rows = [];
          return;
        }
        state.failed = '';
        state.rows = res.rows;
      },

      // ---- needed files ----
      openNeeded(id) {
        if (!this.c.folders[id]) return;
        this.needed = listState(id, this.folderName(id));
        this.loadNeeded();
      },
      // Reads the shown page; only the newest request's answer counts.
      async loadNeeded(request) {
        const n = this.needed;
        if (!n) return;
        const t = this.neededSeq.next();
        n.loading = true;
        const res = await (request ||
          (() => TW.folderLists.neededPage(this.http, n.id, n.page, n.perpage)))();
        if (this.needed !== n || !this.neededSeq.isNewest(t)) return;
        this.take(n, res);
      },
      neededPageTo(p) {
        this.needed.page = p;
        this.loadNeeded();
      },
      neededSize(size) {
        this.needed.perpage = size;
        this.needed.page = 1;
        this.loadNeeded();
      },
      // The answer of the move replaces the page.
      bringToFront(row) {
        const n = this.needed;
        this.loadNeeded(() => TW.folderLists.bringToFront(this.http, n.id, row.name, n.page,
          n.perpage));
      },
      rereadNeeded() {
        if (!this.needed || this.rereadTimer !== null) return;
        this.rereadTimer = setTimeout(() => {
          this.rereadTimer = null;
          this.loadNeeded();
        }, REREAD_MS);
      },
      progressOf(row) {
        const p = this.downloads[row.name];
        return p ? this.c.progress(p) : null;
      },
      closeNeeded() {
        this.needed = null;
      },

      // ---- failed files ----
      openFailed(id) {
        if (!this.c.folders[id]) return;
        this.failures = listState(id, this.folderName(id));
        this.loadFailed();
      },
      async loadFailed() {
        const f = this.failures;
        if (!f) return;
        const t = this.failedSeq.next();
        f.loading = true;
        const res = await TW.folderLists.failedPage(this.http, f.id, f.page, f.perpage);
        if (this.failures !== f || !this.failedSeq.isNewest(t)) return;
        this.take(f, res);
      },
      failedPageTo(p) {
        this.failures.page = p;
        this.loadFailed();
      },
      failedSize(size) {
        this.failures.perpage = size;
        this.failures.page = 1;
        this.loadFailed();
      },

      // ---- peers ----
      async openPeers(id) {
        const folder = this.c.folders[id];
        if (!folder) return;
        this.peers = {id, name: this.folderName(id), completions: {}, loading: true};
        const p = this.peers;
        const completions = await TW.folderLists.peerCompletions(this.http, folder,
          this.c.connections, this.c.myID);
        if (this.peers !== p) return;
        p.completions = completions;
        p.loading = false;
      },
      // The answer read on opening; for a device connected since, the page's own.
      completionOf(id) {
        if (!this.peers) return null;
        const a = this.peers.completions[id] || (this.c.completion[id] || {})[this.peers.id];
        return a ? Math.floor(TW.filters.alwaysNumber(a.completion)) : null;
      },
    },
  };
})(globalThis.TW = globalThis.TW || {});
