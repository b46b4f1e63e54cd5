// The page's Http over a fake fetch for unit tests: routes "METHOD rest/path" to a
// handler and records calls. A handler gets {query, body} and returns {status, body}
// (body: text, or a value sent as JSON), or a promise of it; a thrown error is a failed
// connection. failures lists what Http would have shown (dialog or offline).
const path = require('node:path');

const core = path.join(__dirname, '../../default/tarnwick/core');
require(path.join(core, 'api.js'));
const {Http} = require(path.join(core, 'http.js'));
require(path.join(core, 'calls.js'));

function fakeServer(routes) {
  const calls = [];
  const failures = [];
  async function fetch(url, init) {
    const method = (init && init.method) || 'GET';
    const [p, qs] = url.split('?');
    const query = Object.fromEntries(new URLSearchParams(qs || ''));
    let body = init && init.body;
    if (body instanceof URLSearchParams) body = Object.fromEntries(body);
    else if (typeof body === 'string') body = JSON.parse(body);
    calls.push({method, path: p, query, body});
    const handler = routes[method + ' ' + p];
    if (!handler) return response(404, '404 page not found\n');
    const out = await handler({query, body});
    return response(out.status || 200, out.body);
  }
  const http = new Http({
    id5: 'TEST0',
    fetch,
    cookie: () => '',
    failed: (action, text, status) => failures.push({action, text, status}),
  });
  return {http, calls, failures};
}

function response(status, body) {
  const text = body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body);
  return {ok: status >= 200 && status < 300, status, text: async () => text};
}

module.exports = {fakeServer};
