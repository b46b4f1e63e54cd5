// LocaleService: picks the language, loads its table and translates keys.
(function (TW) {
  'use strict';
  const core = (TW.core = TW.core || {components: {}, directives: {}, services: {}});
  const kStoreKey = 'tw.lang';

  class LocaleService {
    constructor({available, store, search, fetchJSON}) {
      this.available = available;
      this.store = store;
      this.search = search;
      this.fetchJSON = fetchJSON;
      this.table = Vue.reactive({lang: '', texts: {}});
    }

    // browser: the browser's languages (from "rest/svc/lang").
    async start(browser) {
      const param = new URLSearchParams(this.search).get('lang');
      const c = TW.language.choose({param, remembered: this.store.getItem(kStoreKey), browser,
        available: this.available});
      await this.use(c.lang, c.remember);
    }

    async use(lang, remember) {
      if (!TW.language.named(lang, this.available)) return;
      if (remember) this.store.setItem(kStoreKey, lang);
      const texts = await this.fetchJSON('assets/lang/lang-' + lang + '.json').catch(() => ({}));
      this.table.texts = texts || {};
      this.table.lang = lang;
      document.documentElement.lang = lang;
    }

    translate(key) {
      const t = this.table.texts[key];
      return typeof t === 'string' && t ? t : key;
    }
  }

  core.services.LocaleService = LocaleService;
})(globalThis.TW = globalThis.TW || {});
