// The page's parts: each reads the controller's state as `c`.
(function (TW) {
  'use strict';
  const core = (TW.core = TW.core || {components: {}, directives: {}, services: {}});

  const names = {
    tabNames: {folders: 'Folders', history: 'History', support: 'Support'},
    stateNames: {
      idle: 'Up to Date', scanning: 'Scanning', 'scan-waiting': 'Waiting to Scan',
      'sync-waiting': 'Waiting to Sync', 'sync-preparing': 'Preparing to Sync', syncing: 'Syncing',
      cleaning: 'Cleaning Versions', 'clean-waiting': 'Waiting to Clean', paused: 'Paused',
      stopped: 'Stopped', outofsync: 'Out of Sync', unshared: 'Unshared', unknown: 'Unknown',
    },
    typeNames: {sendreceive: 'Send & Receive', sendonly: 'Send Only', receiveonly: 'Receive Only'},
    actionNames: {added: 'added', deleted: 'deleted', modified: 'modified'},
  };

  function part(name, extra) {
    core.components['tw-' + name + '-view'] = Object.assign({
      template: '#tw-' + name + '-view',
      data: () => names,
      computed: {
        c() {
          return this.$root;
        },
      },
    }, extra || {});
  }

  part('folders');
  part('history');
  part('support');
  part('devices', {
    computed: {
      c() {
        return this.$root;
      },
      listeners() {
        return Object.values(this.c.system.connectionServiceStatus || {});
      },
      listenersTotal() {
        return this.listeners.length;
      },
      listenersOK() {
        return this.listeners.filter((l) => !l.error).length;
      },
      discoveryTotal() {
        return TW.filters.alwaysNumber(this.c.system.discoveryMethods);
      },
      discoveryOK() {
        return this.discoveryTotal - Object.keys(this.c.system.discoveryErrors || {}).length;
      },
    },
  });

  // The root template uses the tab names too.
  core.names = names;
})(globalThis.TW = globalThis.TW || {});
