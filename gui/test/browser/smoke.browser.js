'use strict';
// The harness itself: the page the fixture serves, REST calls made from it
// with the CSRF token, the guard against other hosts, and the real program.

const assert = require('node:assert/strict');

// In the page: the CSRF cookie of this server and a REST call with, or
// without, its header.
async function restFromPage(page, method, urlPath, { body, withToken = true } = {}) {
  return page.evaluate(
    async ({ method, urlPath, body, withToken }) => {
      const cookie = document.cookie.split('; ').find((c) => c.startsWith('CSRF-Token-'));
      const headers = {};
      if (cookie && withToken) {
        const [name, value] = cookie.split('=');
        headers[`X-${name}`] = value;
      }
      const res = await fetch(urlPath, { method, headers, body });
      return { status: res.status, text: await res.text(), cookie: cookie || null };
    },
    { method, urlPath, body, withToken },
  );
}

module.exports = [
  {
    name: 'the fixture serves the page, and REST calls from it need the CSRF header',
    fn: async (t) => {
      const fx = await t.fixture();
      const res = await t.page.goto(fx.url);
      assert.equal(res.status(), 200);
      assert.match(res.headers()['content-type'], /^text\/html/);

      // The page's own calls aside, ping and a posted error are made here.
      const { myID } = (await fx.rest('GET', '/rest/system/status')).json;
      const withToken = await restFromPage(t.page, 'GET', 'rest/system/ping');
      assert.match(withToken.cookie, new RegExp(`^CSRF-Token-${myID.slice(0, 5)}=`));
      assert.equal(withToken.status, 200, withToken.text);
      assert.deepEqual(JSON.parse(withToken.text), { ping: 'pong' });
      const without = await restFromPage(t.page, 'GET', 'rest/system/ping', { withToken: false });
      assert.equal(without.status, 403);

      // A write through the page reaches the service.
      const posted = await restFromPage(t.page, 'POST', 'rest/system/error', { body: 'from the page' });
      assert.equal(posted.status, 200, posted.text);
      const errors = (await fx.rest('GET', '/rest/system/error')).json.errors;
      assert.deepEqual(errors.map((e) => e.message), ['from the page']);
      // The request log shows the header as the page sent it.
      const [name, value] = withToken.cookie.split('=');
      const mine = t.requests.filter((r) => {
        const p = new URL(r.url).pathname;
        return p === '/rest/system/ping' || (p === '/rest/system/error' && r.method === 'POST');
      });
      assert.deepEqual(
        mine.map((r) => [r.method, r.headers[`x-${name.toLowerCase()}`] === value]),
        [['GET', true], ['GET', false], ['POST', true]],
      );
      await t.screenshot('smoke-fixture-page');
    },
  },
  {
    name: 'after the GUI switches to HTTPS the page moves there and keeps working',
    fn: async (t) => {
      const fx = await t.fixture();
      const cfg = (await fx.rest('GET', '/rest/system/config')).json;
      assert.equal(cfg.gui.useTLS, false);
      cfg.gui.useTLS = true;
      const saved = await fx.rest('POST', '/rest/system/config', cfg);
      assert.equal(saved.status, 200, saved.text);
      // The service listens anew, on the same port, for the new settings;
      // until then the old plain listener may still answer.
      const overTLS = (r) => r?.status === 200 && r.url.startsWith('https:');
      let ping;
      for (let i = 0; i < 100 && !overTLS(ping); i++) {
        ping = await fx.rest('GET', '/rest/system/ping').catch(() => undefined);
        if (!overTLS(ping)) await new Promise((resolve) => setTimeout(resolve, 100));
      }
      assert.ok(overTLS(ping), JSON.stringify(ping));
      const res = await t.page.goto(fx.url);
      assert.equal(res.status(), 200);
      assert.equal(t.page.url(), `https://${fx.addr}/`);
      const fromPage = await restFromPage(t.page, 'GET', 'rest/system/ping');
      assert.equal(fromPage.status, 200, fromPage.text);
    },
  },
  {
    name: 'a request to another host is aborted and recorded',
    fn: async (t) => {
      const fx = await t.fixture();
      await t.page.goto(fx.url);
      const outcome = await t.page.evaluate(() =>
        fetch('http://192.0.2.1/probe').then(
          () => 'loaded',
          () => 'failed',
        ));
      assert.equal(outcome, 'failed');
      assert.deepEqual(t.failures, ['request to another host: GET http://192.0.2.1/probe']);
      t.failures.length = 0;
    },
  },
  {
    name: 'the real program serves the page in a temporary home',
    fn: async (t) => {
      const d = await t.daemon({ monitor: false });
      const res = await t.page.goto(d.url);
      assert.equal(res.status(), 200);
      const status = await restFromPage(t.page, 'GET', 'rest/system/status');
      assert.equal(status.status, 200, status.text);
      assert.equal(JSON.parse(status.text).myID, d.id);
      await t.screenshot('smoke-daemon-page');
    },
  },
];
