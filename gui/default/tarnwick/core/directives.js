// Directives and small components. Everything shown takes text, never markup.
(function (TW) {
  'use strict';
  const core = (TW.core = TW.core || {components: {}, directives: {}, services: {}});
  const kSvg = 'http://www.w3.org/2000/svg';

  // v-identicon="deviceID": the pattern drawn as SVG nodes.
  function drawIdenticon(el, id) {
    while (el.firstChild) el.removeChild(el.firstChild);
    const svg = document.createElementNS(kSvg, 'svg');
    svg.setAttribute('viewBox', '0 0 5 5');
    svg.setAttribute('class', 'identicon');
    for (const [x, y] of TW.identicon.cells(id)) {
      const r = document.createElementNS(kSvg, 'rect');
      r.setAttribute('x', x);
      r.setAttribute('y', y);
      r.setAttribute('width', 1);
      r.setAttribute('height', 1);
      svg.appendChild(r);
    }
    el.appendChild(svg);
  }
  core.directives.identicon = {
    mounted: (el, b) => drawIdenticon(el, b.value),
    updated: (el, b) => b.value !== b.oldValue && drawIdenticon(el, b.value),
  };

  // v-tooltip="text" and v-popover="text": Bootstrap's with html off, the
  // text read from the element when shown; none while the text is empty.
  function tip(kind, option, part) {
    const set = (el, text) => {
      el.twTip = String(text ?? '');
      const t = globalThis.bootstrap[kind].getOrCreateInstance(el,
        {html: false, trigger: 'hover focus', [option]: () => el.twTip});
      t.setContent({[part]: el.twTip});
    };
    return {
      mounted: (el, b) => set(el, b.value),
      updated: (el, b) => b.value !== b.oldValue && set(el, b.value),
      beforeUnmount: (el) => {
        const t = globalThis.bootstrap[kind].getInstance(el);
        if (t) t.dispose();
      },
    };
  }
  core.directives.tooltip = tip('Tooltip', 'title', '.tooltip-inner');
  core.directives.popover = tip('Popover', 'content', '.popover-body');

  // v-select-on-click: a click selects the element's whole text (IDs to copy).
  core.directives['select-on-click'] = {
    mounted(el) {
      el.addEventListener('click', () => {
        const range = document.createRange();
        range.selectNodeContents(el);
        const sel = window.getSelection();
        sel.removeAllRanges();
        sel.addRange(range);
      });
    },
  };

  // v-enter-key="handler": runs the handler on Enter.
  core.directives['enter-key'] = {
    mounted(el, b) {
      el.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          b.value(e);
        }
      });
    },
  };

  // <tw-modal :show title @close>: the dialog frame.
  core.components['tw-modal'] = {
    template: '#tw-modal',
    props: {show: Boolean, title: String, closable: {type: Boolean, default: true},
      kind: {type: String, default: ''}},
    emits: ['close'],
  };

  // <tw-failure-dialog :failure @close>: what failed, null or {key, text}: a translation key and
  // the server's own text, shown as text.
  core.components['tw-failure-dialog'] = {
    template: '#tw-failure-dialog',
    props: {failure: Object},
    emits: ['close'],
  };

  // <tw-notification :text>: a notice the user can put away for this page view.
  core.components['tw-notification'] = {
    template: '#tw-notification',
    props: {text: String, kind: {type: String, default: 'info'}},
    data: () => ({hidden: false}),
  };

  // <tw-lang-menu>: only when more than the built-in Chinese table exists.
  core.components['tw-lang-menu'] = {
    template: '#tw-lang-menu',
    inject: ['locale'],
    computed: {
      shown() {
        return this.locale.available.some((l) => l.toLowerCase().startsWith('en'));
      },
    },
  };
})(globalThis.TW = globalThis.TW || {});
