// Language names as the language menu shows them.
(globalThis.TW = globalThis.TW || {}).langNames = {'zh-CN': '简体中文'};
