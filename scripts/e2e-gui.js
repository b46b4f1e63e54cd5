#!/usr/bin/env node
// Drives a running program's REST API for scripts/e2e.sh with the browser
// application's own modules, so that each command makes the requests the
// page makes: the CSRF cookie from loading the page, the folder dialogs'
// new secret, key check and folder record, the folder menu's pause.
//   e2e-gui.js URL share PATH LABEL   a standard folder; prints its two secret texts
//   e2e-gui.js URL join KEY PATH LABEL
//   e2e-gui.js URL pause FOLDER-ID true|false
//   e2e-gui.js URL get REST-PATH [KEY=VALUE...] [.FIELD[.FIELD...]]
//                                     prints the JSON answer, or that field of it
// Fails (exit code 1, the reason on standard error) on any refused request.
'use strict';

const path = require('path');

const core = path.join(__dirname, '..', 'gui', 'default', 'tarnwick', 'core');
for (const m of ['calls', 'api', 'http', 'folderEdit', 'inputChecks']) {
  require(path.join(core, m + '.js'));
}
const TW = globalThis.TW;

// The watcher delay typed into the folder dialog: the shortest it accepts,
// so that changes cross quickly.
const WATCH_DELAY_S = 3;

function fail(text) {
  process.stderr.write(`e2e-gui: ${text}\n`);
  process.exit(1);
}

// Loads the page as a browser does and keeps its CSRF cookie; the page's
// Http then sends the cookie's token with every request.
async function openPage(base) {
  const res = await fetch(base);
  if (!res.ok) fail(`loading the page: ${res.status}`);
  const cookies = res.headers.getSetCookie().map((c) => c.split(';')[0]);
  const csrf = cookies.find((c) => c.startsWith('CSRF-Token-'));
  if (!csrf) fail('the page set no CSRF cookie');
  const id5 = csrf.slice('CSRF-Token-'.length, csrf.indexOf('='));
  const cookie = cookies.join('; ');
  return new TW.http.Http({
    id5,
    cookie: () => cookie,
    fetch: (url, opts) => {
      opts.headers = Object.assign({Cookie: cookie}, opts.headers);
      return fetch(new URL(url, base), opts);
    },
    failed: (action, text, status) => fail(`${action}: ${status} ${text}`),
  });
}

async function config(http) {
  return http.get('system/config');
}

async function save(http, form) {
  const made = TW.folderEdit.folderRecord(Object.assign(form, {fsWatcherDelayS: WATCH_DELAY_S}));
  if (made.error) fail(`folder record: ${made.error}`);
  const res = await TW.folderEdit.saveFolder(http, made.record);
  if (!res.ok) fail(`saving the folder: ${res.failed}`);
  return made.record;
}

const commands = {
  // The "Add Folder" dialog: a new secret, the typed path and label.
  async share(http, [folderPath, label]) {
    const cfg = await config(http);
    const form = await TW.folderEdit.standardFolderForm(http, cfg.options);
    if (form.failed !== undefined) fail(`new secret: ${form.failed}`);
    const record = await save(http, Object.assign(form, {path: folderPath, label}));
    process.stdout.write(`${record.readWriteSecret}\n${record.readOnlySecret}\n`);
  },
  // The "Join Folder" dialog: the typed key, checked by the server.
  async join(http, [key, folderPath, label]) {
    const cfg = await config(http);
    const checker = TW.inputChecks.joinChecker(http, () => cfg.folders || []);
    const verdict = await checker.check(key);
    if (!verdict || verdict.status !== 'valid') fail(`key check: ${JSON.stringify(verdict)}`);
    const form = TW.folderEdit.joinedFolderForm(cfg.options, verdict);
    const record = await save(http, Object.assign(form, {path: folderPath, label}));
    process.stdout.write(`${record.type}\n`);
  },
  // The folder menu's pause and resume: the stored record, flag changed.
  async pause(http, [id, paused]) {
    const cfg = await config(http);
    const folder = (cfg.folders || []).find((f) => f.id === id);
    if (!folder) fail('no such folder');
    const res = await TW.folderEdit.saveFolder(http,
      TW.folderEdit.pausedRecord(folder, paused === 'true'));
    if (!res.ok) fail(`saving the folder: ${res.failed}`);
  },
  async get(http, [restPath, ...args]) {
    const field = args.find((a) => a.startsWith('.'));
    const query = Object.fromEntries(args.filter((a) => a !== field).map((p) => {
      const eq = p.indexOf('=');
      return [p.slice(0, eq), p.slice(eq + 1)];
    }));
    let answer = await http.get(restPath, query);
    for (const key of field ? field.slice(1).split('.') : []) answer = answer && answer[key];
    process.stdout.write(JSON.stringify(answer) + '\n');
  },
};

async function main() {
  const [base, command, ...args] = process.argv.slice(2);
  if (!base || !commands[command]) fail('usage: e2e-gui.js URL share|join|pause|get ...');
  const http = await openPage(base.endsWith('/') ? base : base + '/');
  await commands[command](http, args);
}

main().catch((e) => fail(String((e && e.stack) || e)));
