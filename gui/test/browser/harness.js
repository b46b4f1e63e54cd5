'use strict';
// What the browser tests share: the fixture program and the real program
// as child processes, Debian's Chromium driven by playwright-core, the
// guard that keeps every request on 127.0.0.1, and screenshots. The
// runner (run.js) builds one test context per test from these.

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

// Set by CTest; the defaults fit a build in build/asan.
const ROOT = path.resolve(__dirname, '..', '..', '..');
const BUILD = process.env.TW_BUILD_DIR || path.join(ROOT, 'build', 'asan');
const FIXTURE = process.env.TW_GUI_FIXTURE || path.join(BUILD, 'cmd/tarnwick/tarnwick_guifixture');
const PROGRAM = process.env.TW_TARNWICK || path.join(BUILD, 'cmd/tarnwick/tarnwick');
const SCREENSHOTS = process.env.TW_GUI_SCREENSHOTS || path.join(BUILD, 'gui-screenshots');

// The fixture's and the daemon's API key.
const API_KEY = 'test-api-key';
// How long a process may take to start, and a fixture reply to come.
const START_MS = 30000;
const REPLY_MS = 10000;

// Lines of a sanitizer report in a child's standard error.
const SANITIZER_REPORT = /ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: UndefinedBehaviorSanitizer/;

function sanitizerReport(text) {
  const lines = text.split('\n');
  const i = lines.findIndex((l) => SANITIZER_REPORT.test(l));
  return i < 0 ? null : lines.slice(i, i + 40).join('\n');
}

// Resolves with the first value of waitFor, or rejects after ms.
function within(ms, what, promise) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

// One HTTP or HTTPS request; the certificate is not checked, as the
// servers here are our own on 127.0.0.1 with certificates they made. Each
// goes on a new connection (the GUI ends kept connections when its settings
// change) and is tried again while the port refuses, as it does for a moment
// while the GUI listens anew; a refused connection never carried it.
async function request(url, options) {
  for (let waited = 0; ; waited += 50) {
    try {
      return await requestOnce(url, options);
    } catch (err) {
      // A GET reset by a listener that just closed (the connection waited
      // in its queue) is asked again too.
      const again = err.code === 'ECONNREFUSED' || (err.code === 'ECONNRESET' && options.method === 'GET');
      if (!again || !options.patient || waited >= 5000) throw err;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }
}

function requestOnce(url, { method, headers, body }) {
  const mod = url.startsWith('https:') ? https : http;
  return new Promise((resolve, reject) => {
    const req = mod.request(url, { method, headers, rejectUnauthorized: false, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text: Buffer.concat(chunks).toString() }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
}

// A request with the API key to a server at addr ("127.0.0.1:port"); a
// redirect to HTTPS (the GUI switched to it) is followed once.
async function restCall(addr, method, urlPath, body, { patient = true } = {}) {
  const headers = { 'X-API-Key': API_KEY };
  let data;
  if (body !== undefined) {
    data = typeof body === 'string' ? body : JSON.stringify(body);
    headers['Content-Type'] = 'application/json';
  }
  let url = `http://${addr}${urlPath}`;
  let res = await request(url, { method, headers, body: data, patient });
  if ([301, 302, 307, 308].includes(res.status) && /^https:/.test(res.headers.location || '')) {
    url = res.headers.location;
    res = await request(url, { method, headers, body: data, patient });
  }
  let json;
  try {
    json = JSON.parse(res.text);
  } catch {
    json = undefined;
  }
  return { ...res, json, url };
}

// ---- The fixture ----

class Fixture {
  constructor(child) {
    this.child = child;
    this.stderr = '';
    this.notices = [];
    this.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    this._replies = [];
    this._waiting = [];
    this._noticeWaiters = [];
    child.stderr.on('data', (d) => {
      this.stderr += d.toString();
    });
    this._lines = readline.createInterface({ input: child.stdout });
  }

  async _start() {
    const first = await within(START_MS, 'the fixture address', new Promise((resolve, reject) => {
      this._lines.once('line', resolve);
      this.exited.then(({ code }) => reject(new Error(`fixture ended (${code}) before serving:\n${this.stderr}`)));
    }));
    this.addr = first.trim();
    this.url = `http://${this.addr}/`;
    this._lines.on('line', (line) => this._line(line));
    const home = await this.send({ op: 'home' });
    this.home = home.home;
    this.configFile = home.config;
    return this;
  }

  _line(line) {
    const msg = JSON.parse(line);
    if (msg.notice) {
      this.notices.push(msg);
      if (msg.notice === 'serving') this.addr = msg.addr;
      this._noticeWaiters = this._noticeWaiters.filter((w) => !w(msg));
      return;
    }
    const next = this._waiting.shift();
    if (next) next(msg);
  }

  // Sends one line; resolves with its reply, rejects on {"error"}.
  async send(op) {
    const reply = new Promise((resolve) => this._waiting.push(resolve));
    this.child.stdin.write(JSON.stringify(op) + '\n');
    const msg = await within(REPLY_MS, `the reply to ${JSON.stringify(op)}`, reply);
    if (msg.error) throw new Error(`fixture refused ${JSON.stringify(op)}: ${msg.error}`);
    return msg;
  }

  // Posts an event on the fixture's bus.
  event(type, data) {
    return this.send({ op: 'event', type, data });
  }

  // Merges fields into a folder's record of the fake model.
  folder(id, fields) {
    return this.send({ op: 'folder', folder: id, ...fields });
  }

  // A REST request with the API key (not through the page). A refused
  // connection, or a reset GET, is tried again for a few seconds unless
  // options.patient is false.
  rest(method, urlPath, body, options) {
    return restCall(this.addr, method, urlPath, body, options);
  }

  // Resolves with the first notice named so from now on, or one already seen
  // after index `since` of this.notices.
  waitNotice(name, ms = 15000, since = this.notices.length) {
    const seen = this.notices.slice(since).find((n) => n.notice === name);
    if (seen) return Promise.resolve(seen);
    return within(ms, `the fixture notice "${name}"`, new Promise((resolve) => {
      this._noticeWaiters.push((n) => (n.notice === name ? (resolve(n), true) : false));
    }));
  }

  // Ends the input and waits for the exit; throws unless it ended with 0
  // and without a sanitizer report.
  async close() {
    this.child.stdin.end();
    const { code, signal } = await within(START_MS, 'the fixture to end', this.exited);
    const report = sanitizerReport(this.stderr);
    if (report) throw new Error(`sanitizer report from the fixture:\n${report}`);
    if (code !== 0) throw new Error(`fixture ended with ${code ?? signal}:\n${this.stderr.slice(-4000)}`);
    return code;
  }

  kill() {
    if (this.child.exitCode === null) this.child.kill('SIGKILL');
  }
}

// Starts a fixture; resolves once it serves.
function startFixture() {
  const child = spawn(FIXTURE, [], { stdio: ['pipe', 'pipe', 'pipe'] });
  return new Fixture(child)._start();
}

// ---- The real program ----

// Programs still running, killed with their groups should the runner end
// without stopping them.
const liveDaemons = new Set();
process.on('exit', () => {
  for (const pid of liveDaemons) {
    try {
      process.kill(-pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
});

// A loopback port nothing listens on now.
function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function quietConfig(id, guiPort, options) {
  const opt = {
    listenAddress: 'tcp://127.0.0.1:0',
    globalAnnounceEnabled: 'false',
    localAnnounceEnabled: 'false',
    relaysEnabled: 'false',
    natEnabled: 'false',
    startBrowser: 'false',
    urAccepted: '-1',
    urUniqueID: 'browser1',
    urURL: 'https://127.0.0.1:9/newdata',
    trackerURL: 'http://127.0.0.1:9/announce',
    autoUpgradeIntervalH: '0',
    ...options,
  };
  const lines = Object.entries(opt).map(([k, v]) => `    <${k}>${v}</${k}>`);
  return `<configuration version="28">
  <device id="${id}" name="browser-test" compression="metadata" introducer="false">
    <address>dynamic</address>
  </device>
  <gui enabled="true" tls="false">
    <address>127.0.0.1:${guiPort}</address>
    <apikey>${API_KEY}</apikey>
  </gui>
  <options>
${lines.join('\n')}
  </options>
</configuration>
`;
}

// Starts the built program in a temporary home with the GUI on a free
// loopback port and everything that reaches outside off: no discovery,
// relays, port mapping, usage reports or upgrades, the tracker at a closed
// port. Runs under its monitor unless monitor is false. options adds or
// replaces elements of <options>.
async function startDaemon({ monitor = true, options = {} } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-browser-'));
  const cfg = path.join(home, 'cfg');
  const env = {
    PATH: '/usr/bin:/bin',
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    TWNOUPGRADE: '1',
    TWHASHING: 'standard',
    ASAN_OPTIONS: process.env.ASAN_OPTIONS || '',
    UBSAN_OPTIONS: process.env.UBSAN_OPTIONS || '',
  };
  if (!monitor) env.TWNORESTART = '1';
  const out = execFileSync(PROGRAM, [`-generate=${cfg}`], { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  const id = (/Device ID: *([A-Z0-9-]+)/.exec(out) || [])[1];
  if (!id) throw new Error(`no device ID from -generate:\n${out}`);
  const port = await freePort();
  fs.rmSync(path.join(cfg, 'setting.dat'), { force: true });
  fs.writeFileSync(path.join(cfg, 'setting.xml'), quietConfig(id, port, options));

  const child = spawn(PROGRAM, [`-home=${cfg}`, '-no-browser'], {
    env,
    cwd: home,
    detached: true, // a process group of its own: the monitor's child goes with it
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  liveDaemons.add(child.pid);
  const d = {
    id,
    home,
    addr: `127.0.0.1:${port}`,
    url: `http://127.0.0.1:${port}/`,
    stdout: '',
    stderr: '',
    rest: (method, urlPath, body, options) => restCall(d.addr, method, urlPath, body, options),
  };
  const exited = new Promise((resolve) =>
    child.on('exit', (code, signal) => {
      liveDaemons.delete(child.pid);
      resolve({ code, signal });
    }));
  const listening = new Promise((resolve) => {
    child.stdout.on('data', (b) => {
      d.stdout += b.toString();
      if (d.stdout.includes('GUI and API listening on')) resolve();
    });
  });
  child.stderr.on('data', (b) => {
    d.stderr += b.toString();
  });
  const killGroup = (sig) => {
    try {
      process.kill(-child.pid, sig);
    } catch {
      // already gone
    }
  };
  // Stops the program (SIGINT to its group, SIGKILL after 20 s) and removes
  // the home; throws on a sanitizer report.
  d.stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      killGroup('SIGINT');
      const timer = setTimeout(() => killGroup('SIGKILL'), 20000);
      await exited;
      clearTimeout(timer);
    }
    fs.rmSync(home, { recursive: true, force: true });
    const report = sanitizerReport(d.stdout + d.stderr);
    if (report) throw new Error(`sanitizer report from tarnwick:\n${report}`);
  };
  try {
    await within(START_MS, 'tarnwick to serve its GUI', Promise.race([
      listening,
      exited.then(({ code }) => {
        throw new Error(`tarnwick ended (${code}) before serving:\n${d.stdout}\n${d.stderr}`);
      }),
    ]));
  } catch (e) {
    await d.stop().catch(() => {});
    throw e;
  }
  return d;
}

// ---- The browser ----

// The first executable of these names on the search path, or null.
function findChromium() {
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir || '.', name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch {
        // not here
      }
    }
  }
  return null;
}

// Flags that keep the browser quiet and on this machine.
const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Launches Chromium at executable. playwright starts it with a fresh
// profile directory (its --user-data-dir) of its own.
async function launchBrowser(executable) {
  const { chromium } = require(path.join(ROOT, 'gui', 'node_modules', 'playwright-core'));
  return chromium.launch({ executablePath: executable, headless: true, args: CHROMIUM_ARGS, timeout: START_MS });
}

// Whether a request stays on this machine: an address of 127.0.0.1, or a
// scheme that reaches no network (data:, blob:).
function isLocal(url) {
  let u;
  try {
    u = new URL(url);
  } catch {
    return false;
  }
  if (!['http:', 'https:', 'ws:', 'wss:'].includes(u.protocol)) return u.protocol === 'data:' || u.protocol === 'blob:';
  return u.hostname === '127.0.0.1';
}

// A fresh context of the browser at 1280x800, accepting the GUI's own
// certificate, whose every request is checked: one to a host other than
// 127.0.0.1 is aborted and recorded in failures, as is every page error.
// requests lists what was asked, with its headers; failedRequests what
// failed to load.
async function guardedContext(browser) {
  // The GUI's certificate is its own: HTTPS pages load without a check.
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ignoreHTTPSErrors: true });
  const g = { context, failures: [], requests: [], failedRequests: [] };
  // A route of a test's page comes before this one and may pass a request
  // on, so the check itself looks at every request.
  context.on('request', (req) => {
    g.requests.push({ method: req.method(), url: req.url(), headers: req.headers() });
    if (!isLocal(req.url())) g.failures.push(`request to another host: ${req.method()} ${req.url()}`);
  });
  await context.route('**/*', (route) =>
    isLocal(route.request().url()) ? route.fallback() : route.abort('blockedbyclient'));
  context.on('requestfailed', (req) => g.failedRequests.push(`${req.method()} ${req.url()}: ${req.failure()?.errorText}`));
  context.on('page', (page) => {
    page.on('pageerror', (err) => g.failures.push(`page error: ${err.stack || err}`));
  });
  return g;
}

// Saves the page as <build>/gui-screenshots/<name>.png.
async function screenshot(page, name) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  const file = path.join(SCREENSHOTS, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

module.exports = {
  API_KEY,
  CHROMIUM_ARGS,
  FIXTURE,
  PROGRAM,
  SCREENSHOTS,
  findChromium,
  freePort,
  guardedContext,
  isLocal,
  launchBrowser,
  restCall,
  sanitizerReport,
  screenshot,
  startDaemon,
  startFixture,
  within,
};
