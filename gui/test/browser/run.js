'use strict';
// The browser test runner (CTest "gui_browser_FILE", one per file): runs the
// tests of gui/test/browser/*.browser.js in one headless Chromium, each test
// in a fresh context with its own fixtures. Exits 0 when all pass, 1 when one
// fails, 77 when no Chromium is installed.
//   node gui/test/browser/run.js [FILE | substring of test names]
// A test file exports [{name, fn: async (t) => ...}]; t holds:
//   page, context, browser     a fresh page of a fresh guarded context
//   fixture()                  the test's fixture, started on first call
//   newFixture()               one more fixture
//   daemon(opts)               the real program (harness.startDaemon)
//   screenshot(name)           <build>/gui-screenshots/<name>.png
//   failures                   what the guard recorded (other hosts, page
//                              errors); the test fails unless it is empty
//   requests, failedRequests   every request, and those that failed
// After the test every fixture must end with 0 and every process without
// a sanitizer report.

const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

// The whole run and one test are bounded; CTest's own limit is above both.
const TOTAL_MS = Number(process.env.TW_GUI_TOTAL_MS || 480000);
const TEST_MS = Number(process.env.TW_GUI_TEST_MS || 120000);

// filter: the base name of one test file (all its tests), or words that the
// names of the tests to run hold.
function loadTests(filter) {
  const files = fs.readdirSync(__dirname).filter((f) => f.endsWith('.browser.js')).sort();
  const oneFile = filter && files.includes(`${filter}.browser.js`);
  const tests = [];
  for (const f of files) {
    const base = f.replace(/\.browser\.js$/, '');
    if (oneFile && base !== filter) continue;
    for (const t of require(path.join(__dirname, f))) {
      const name = `${base}: ${t.name}`;
      if (oneFile || !filter || name.includes(filter)) tests.push({ name, fn: t.fn });
    }
  }
  return tests;
}

async function runOne(browser, test) {
  const g = await h.guardedContext(browser);
  const page = await g.context.newPage();
  const fixtures = [];
  const daemons = [];
  const t = {
    browser,
    context: g.context,
    page,
    get failures() {
      return g.failures;
    },
    requests: g.requests,
    failedRequests: g.failedRequests,
    async newFixture() {
      const fx = await h.startFixture();
      fixtures.push(fx);
      return fx;
    },
    async fixture() {
      return fixtures[0] || t.newFixture();
    },
    async daemon(opts) {
      const d = await h.startDaemon(opts);
      daemons.push(d);
      return d;
    },
    screenshot: (name) => h.screenshot(page, name),
  };
  const errors = [];
  try {
    await h.within(TEST_MS, 'the test', test.fn(t));
  } catch (e) {
    errors.push(e.stack || String(e));
  }
  errors.push(...g.failures);
  await g.context.close().catch((e) => errors.push(`closing the context: ${e}`));
  for (const fx of fixtures) {
    await fx.close().catch((e) => {
      fx.kill();
      errors.push(e.message);
    });
  }
  for (const d of daemons) await d.stop().catch((e) => errors.push(e.message));
  return errors;
}

async function main() {
  const chromium = h.findChromium();
  if (!chromium) {
    console.log('gui_browser: SKIPPED: no chromium on the search path (scripts/deps test installs it)');
    return 77;
  }
  for (const [what, file] of [['the fixture', h.FIXTURE], ['tarnwick', h.PROGRAM]]) {
    if (!fs.existsSync(file)) throw new Error(`${what} is not built: ${file}`);
  }
  const tests = loadTests(process.argv[2]);
  if (tests.length === 0) throw new Error('no browser tests found');
  const browser = await h.launchBrowser(chromium);
  console.log(`gui_browser: ${chromium} ${browser.version()}, ${tests.length} tests`);
  let failed = 0;
  try {
    for (const test of tests) {
      const start = Date.now();
      const errors = await runOne(browser, test);
      const ms = Date.now() - start;
      if (errors.length === 0) {
        console.log(`ok   ${test.name} (${ms} ms)`);
      } else {
        failed++;
        console.log(`FAIL ${test.name} (${ms} ms)\n  ${errors.join('\n  ').replace(/\n/g, '\n    ')}`);
      }
    }
  } finally {
    await browser.close();
  }
  console.log(`gui_browser: ${tests.length - failed} passed, ${failed} failed; screenshots in ${h.SCREENSHOTS}`);
  return failed === 0 ? 0 : 1;
}

const limit = setTimeout(() => {
  console.log(`gui_browser: FAILED: the run took longer than ${TOTAL_MS} ms`);
  process.exit(1);
}, TOTAL_MS);
main().then(
  (code) => {
    clearTimeout(limit);
    process.exitCode = code;
  },
  (e) => {
    clearTimeout(limit);
    console.log(`gui_browser: FAILED: ${e.stack || e}`);
    process.exitCode = 1;
  },
);
