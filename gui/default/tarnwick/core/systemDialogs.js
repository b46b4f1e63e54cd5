// Restart and upgrade from the page: the actions menu, the banners (configuration not in sync,
// a newer version out), the upgrade question and the upgrading dialog, and the identification
// dialog with the own device ID as a QR image. The restarting dialog is the root's: it shows
// while the root's `restarting` holds, which only the next successful event poll clears.
(function (TW) {
  'use strict';
  const core = (TW.core = TW.core || {components: {}, directives: {}, services: {}});

  // The dialogs' part, mounted once in the root as ref "systemDialogs"; the menu and the
  // banners call it.
  function dialogs(vm) {
    return vm.$root.$refs.systemDialogs;
  }

  // What the menu and the banners show, from the root's state.
  const shared = {
    computed: {
      c() {
        return this.$root;
      },
      offer() {
        return TW.systemActions.upgradeOffer(this.c.upgrade);
      },
    },
    methods: {
      restart() {
        dialogs(this).restart();
      },
      upgrade() {
        dialogs(this).upgrade();
      },
    },
  };

  core.components['tw-actions-menu'] = {
    template: '#tw-actions-menu',
    mixins: [shared],
    methods: {
      showID() {
        dialogs(this).showID();
      },
    },
  };

  core.components['tw-system-banners'] = {
    template: '#tw-system-banners',
    mixins: [shared],
  };

  core.components['tw-system-dialogs'] = {
    template: '#tw-system-dialogs',
    inject: ['http'],
    data: () => ({
      // The major-version question: null, or the offer {latest, confirm}.
      confirming: null,
      upgrading: false,
      // The identification dialog is open.
      identifying: false,
      // A failed restart or upgrade: null, or {key, text}.
      failure: null,
    }),
    computed: {
      c() {
        return this.$root;
      },
      myID() {
        return this.c.myID || (this.c.system && this.c.system.myID) || '';
      },
      qrURL() {
        return 'qr/?text=' + encodeURIComponent(this.myID);
      },
    },
    methods: {
      async restart() {
        if (this.c.restarting) return;
        // Open before the request: the daemon may be gone before its answer arrives, and the
        // offline dialog stays hidden while restarting.
        this.c.restarting = true;
        this.settled(await TW.systemActions.restart(this.http), 'The restart failed.');
      },
      upgrade() {
        const offer = TW.systemActions.upgradeOffer(this.c.upgrade);
        if (!offer || this.upgrading || this.c.restarting) return;
        if (offer.confirm) this.confirming = offer;
        else this.runUpgrade();
      },
      confirmUpgrade() {
        this.confirming = null;
        this.runUpgrade();
      },
      async runUpgrade() {
        this.upgrading = true;
        const res = await TW.systemActions.upgrade(this.http);
        this.upgrading = false;
        if (res.restarting) {
          this.c.restarting = true;
          return;
        }
        if (res.failed === undefined) {
          // Nothing newer after all: the offer is read again.
          this.c.refreshUpgrade();
          return;
        }
        this.c.restarting = true;
        this.settled(res, 'The upgrade failed.');
      },
      // A failure the server explained ends the restart; a lost connection (no text) is
      // what a daemon that stops looks like, so the restarting dialog stays.
      settled(res, key) {
        if (res.failed === undefined || res.failed === '') return;
        this.c.restarting = false;
        this.failure = {key, text: res.failed};
      },
      showID() {
        this.identifying = true;
      },
    },
  };
})(globalThis.TW = globalThis.TW || {});
