// The languages the page has tables for.
(globalThis.TW = globalThis.TW || {}).validLangs = ['zh-CN'];
