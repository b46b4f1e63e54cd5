// The application `tarnwick`: reads the page's settings, loads the view
// templates (one "??" request) and mounts TarnwickController with the plugin.
(function (TW) {
  'use strict';

  // Browsers without box shadows get the notice and nothing else.
  if (!(globalThis.CSS && CSS.supports && CSS.supports('box-shadow', '0 0 1px #000'))) {
    const n = document.getElementById('outdated');
    if (n) n.hidden = false;
    return;
  }

  const id5 = String((globalThis.metadata && metadata.deviceID) || '').slice(0, 5);
  let controller = null;
  const http = new TW.http.Http({
    id5,
    failed: (action, text, status) => controller && controller.requestFailed(action, text, status),
  });
  const locale = new TW.core.services.LocaleService({
    available: TW.validLangs,
    store: localStorage,
    search: location.search,
    fetchJSON: (path) => fetch(path).then((r) => (r.ok ? r.json() : {})),
  });

  const views = document.getElementById('views');
  const browserLangs = http.get('svc/lang').catch(() => []);
  fetch(views.dataset.src)
    .then((r) => r.text())
    .then(async (text) => {
      // Our own templates, from our own origin: the one place for innerHTML.
      views.innerHTML = text;
      await locale.start(await browserLangs);
      const app = Vue.createApp(TW.core.components.TarnwickController);
      app.provide('http', http);
      app.use(TW.core.plugin, {locale});
      controller = app.mount('#app');
    });
})(globalThis.TW);
