// The plugin `tarnwick.core`: installs the controller's parts, directives and
// filters that the files of this directory register on TW.core.
(function (TW) {
  'use strict';
  const core = (TW.core = TW.core || {components: {}, directives: {}, services: {}});

  core.plugin = {
    name: 'tarnwick.core',
    install(app, {locale}) {
      for (const [name, c] of Object.entries(core.components)) app.component(name, c);
      for (const [name, d] of Object.entries(core.directives)) app.directive(name, d);
      app.config.globalProperties.$t = (key) => locale.translate(key);
      app.config.globalProperties.$f = TW.filters;
      app.provide('locale', locale);
    },
  };
})(globalThis.TW = globalThis.TW || {});
