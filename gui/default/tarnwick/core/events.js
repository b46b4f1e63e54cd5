// The event poll: one long poll of "rest/events" at a time, dispatching every
// event but those of the first answer, which only tell the newest event ID.
// online(fresh) tells whether the answered poll was sent after the last
// fence(): while the daemon restarts, one sent before may be answered by the
// process that stops.
(function (TW) {
  'use strict';

  class Events {
    // get(url): a promise of the parsed answer; timers: {setTimeout};
    // online()/offline(): the connection state; dispatch(event).
    constructor({get, timers, online, offline, dispatch}) {
      this.get = get;
      this.timers = timers || globalThis;
      this.online = online || (() => {});
      this.offline = offline || (() => {});
      this.dispatch = dispatch || (() => {});
      this.since = null;  // null: the next answer is a first one
      this.busy = false;
      this.issued = 0;  // polls sent
      this.fenced = 0;  // polls sent before the last fence()
    }

    fence() {
      this.fenced = this.issued;
    }

    start() {
      this.since = null;
      this.poll();
    }

    poll() {
      if (this.busy) return;
      this.busy = true;
      const first = this.since === null;
      const url = first ? 'rest/events?limit=1' : 'rest/events?since=' + encodeURIComponent(this.since);
      const n = ++this.issued;
      this.get(url).then(
        (list) => {
          this.busy = false;
          this.online(n > this.fenced);
          let top = first ? 0 : this.since;
          for (const ev of Array.isArray(list) ? list : []) {
            if (!first) this.dispatch(ev);
            if (Number(ev.id) > top) top = Number(ev.id);
          }
          this.since = top;
          this.timers.setTimeout(() => this.poll(), 500);
        },
        () => {
          this.busy = false;
          this.offline();
          this.timers.setTimeout(() => this.start(), 1000);
        });
    }
  }

  const api = {Events};
  TW.events = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(globalThis.TW = globalThis.TW || {});
