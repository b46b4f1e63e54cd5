// The development log bar: counts script errors and warnings, shown once any.
(function () {
  'use strict';
  const counts = {errors: 0, warnings: 0};
  let bar = null;
  function show() {
    if (!bar) {
      bar = document.createElement('div');
      bar.id = 'log-bar';
      bar.className = 'log-bar';
      document.body.appendChild(bar);
    }
    bar.textContent = '脚本错误 ' + counts.errors + ' 个，警告 ' + counts.warnings + ' 个（详见浏览器控制台）';
  }
  function count(kind) {
    counts[kind]++;
    if (document.body) show();
    else document.addEventListener('DOMContentLoaded', show);
  }
  window.addEventListener('error', () => count('errors'));
  window.addEventListener('unhandledrejection', () => count('errors'));
  for (const [name, kind] of [['error', 'errors'], ['warn', 'warnings']]) {
    const orig = console[name].bind(console);
    console[name] = (...args) => {
      count(kind);
      orig(...args);
    };
  }
})();
