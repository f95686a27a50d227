// Drives the status page in Debian's Chromium: serves ui/ from a local server, injects a
// stand-in for the program's bridge before the page's own script runs, and reads the page back.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { before, after } = require('node:test');
const { chromium } = require('playwright-core');

const UI_DIR = path.resolve(__dirname, '..', '..', '..', 'ui');
const MEDIA_TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
// The program serves the page under this policy; serving it the same way here makes any inline
// script or style in the page fail the tests.
const POLICY = "default-src 'self'; style-src 'self'; script-src 'self'; img-src 'self' data:";

// Each browser's profile goes into the temporary folder: a TMPDIR in which no folder can be
// made (one that is gone, or a file) would stop every launch, so /tmp stands in for it then.
try {
  fs.accessSync(os.tmpdir(), fs.constants.W_OK | fs.constants.X_OK);
} catch {
  process.env.TMPDIR = '/tmp';
}

function startServer(root = UI_DIR) {
  const server = http.createServer((request, response) => {
    const name = decodeURIComponent(new URL(request.url, 'http://x').pathname).replace(/^\/+/, '');
    const file = path.join(root, name);
    const type = MEDIA_TYPES[path.extname(name)];
    if (!type || path.dirname(file) !== root || !fs.existsSync(file)) {
      response.writeHead(404, { 'Content-Type': 'text/plain' });
      response.end('not found');
      return;
    }
    response.writeHead(200, {
      'Content-Type': type + '; charset=utf-8',
      'Content-Security-Policy': POLICY,
      'Cache-Control': 'no-store',
    });
    response.end(fs.readFileSync(file));
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

async function launchBrowser() {
  // launch() gives every browser a fresh temporary profile of its own (it passes
  // --user-data-dir itself and refuses one in args), so no state leaks between runs.
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-quic',
    ],
  });
}

// The stand-in bridge. Runs in the page before any of its scripts. Each command answers as
// scripted in `answers`: {ok: value} resolves, {error: text} rejects, {hold: true} keeps the
// promise pending until the test settles it; an unscripted command resolves with null.
function installStub(config) {
  const stub = {
    calls: [],
    listens: [],
    listeners: {},
    pending: {},
    violations: [],
    answers: config.answers || {},
  };
  stub.emit = (name, payload) => {
    for (const handler of stub.listeners[name] || []) handler({ event: name, id: 0, payload });
  };
  stub.settle = (command, answer) => {
    const waiting = (stub.pending[command] || []).shift();
    if (!waiting) throw new Error('no pending ' + command);
    if ('error' in answer) waiting.reject(answer.error);
    else waiting.resolve(answer.ok);
  };
  document.addEventListener('securitypolicyviolation', (event) => {
    stub.violations.push(event.violatedDirective + ' ' + event.blockedURI);
  });
  window.__stub = stub;
  window.__QN__ = {
    core: {
      invoke(command, args) {
        stub.calls.push({ command, args: args === undefined ? null : args, hasArgs: arguments.length > 1 });
        const answer = stub.answers[command];
        if (answer === undefined) return Promise.resolve(null);
        if (answer.hold) {
          return new Promise((resolve, reject) => {
            (stub.pending[command] = stub.pending[command] || []).push({ resolve, reject });
          });
        }
        if ('error' in answer) return Promise.reject(answer.error);
        return Promise.resolve(JSON.parse(JSON.stringify(answer.ok)));
      },
    },
    event: {
      listen(name, handler) {
        stub.listens.push(name);
        (stub.listeners[name] = stub.listeners[name] || []).push(handler);
        return Promise.resolve(() => {});
      },
    },
  };
}

// The Status record as the program writes it before the worker's first status: every text
// empty, every list and map empty, every optional value null, counts 0, flags false.
function status(fields = {}) {
  return {
    version: '', site: '', game_dir: null, flavors: [], flavor: null, addon_installed: false,
    addon_version: null, pack_version: null, accounts: 0, queued: 0, refused: 0,
    registered: false, install: null, last_upload: null, last_message: null, totals: {},
    last_counts: {}, batches_sent: 0, auctionator: false, send_hotfix: false, hotfix_last: null,
    hotfix_message: null, paused: false, autostart: false, busy: null, retry_in: null,
    errors: [], update: null, settings_unknown: false, history_unknown: false, ...fields,
  };
}

function flavor(name, fields = {}) {
  return { name, path: '/games/wow/' + name, preferred: false, selected: false,
    addon_installed: true, addon_version: '1.0', pack_version: '7', ...fields };
}

const CONTEXT_OPTIONS = { viewport: { width: 440, height: 680 }, locale: 'en-US', timezoneId: 'UTC' };

// A browser context for several pages in turn (pages of one context share no state that the
// page uses, and a new page is much cheaper than a new context).
function newContext(browser) {
  return browser.newContext(CONTEXT_OPTIONS);
}

// Opens the page in a new tab. Options: context (shared, else the page gets one of its own),
// answers (see installStub), colorScheme, clock (Unix milliseconds: the page's clock is
// replaced and stands still at that time), timers (Unix milliseconds: the page's clock and
// timers are replaced and paused at that time; page.clock.runFor moves them on). A page with
// a clock gets a context of its own, as the clock belongs to the context.
async function openPage(browser, baseUrl, options = {}) {
  const ownContext = !options.context || options.clock !== undefined || options.timers !== undefined;
  const context = ownContext ? await newContext(browser) : options.context;
  const page = await context.newPage();
  await page.emulateMedia({ colorScheme: options.colorScheme || 'light' });
  const problems = [];
  const alerts = [];
  let alertWaiters = [];
  page.on('pageerror', (error) => problems.push('page error: ' + error.message));
  page.on('dialog', async (dialog) => {
    alerts.push({ type: dialog.type(), message: dialog.message() });
    await dialog.dismiss();
    for (const wake of alertWaiters) wake();
    alertWaiters = [];
  });
  await page.addInitScript(installStub, { answers: options.answers || {} });
  if (options.clock !== undefined) {
    await page.clock.install({ time: options.clock });
    await page.clock.setFixedTime(options.clock);
  } else if (options.timers !== undefined) {
    await page.clock.install({ time: options.timers - 1000 });
    await page.clock.pauseAt(options.timers);
  }
  const response = await page.goto(baseUrl + 'index.html');
  if (!response.ok()) throw new Error('index.html: ' + response.status());

  const stubState = (fn, arg) => page.evaluate(fn, arg);
  return {
    page,
    alerts,
    calls: () => stubState(() => window.__stub.calls),
    listens: () => stubState(() => window.__stub.listens),
    emit: (payload, name = 'status') =>
      stubState(([n, p]) => window.__stub.emit(n, p), [name, payload]),
    answer: (command, answer) =>
      stubState(([c, a]) => { window.__stub.answers[c] = a; }, [command, answer]),
    settle: (command, answer) =>
      stubState(([c, a]) => window.__stub.settle(c, a), [command, answer]),
    // Lets the page's pending promise callbacks run.
    settled: () => stubState(() => new Promise((resolve) => queueMicrotask(resolve))),
    nextAlert: () => new Promise((resolve) => alertWaiters.push(resolve)),
    text: (id) => page.locator('#' + id).evaluate((e) => e.textContent),
    shown: (id) => page.locator('#' + id).evaluate((e) => e.checkVisibility()),
    // Problems the page itself reported: script errors and refused resources.
    problems: async () => problems.concat(await stubState(() => window.__stub.violations)),
    close: () => (ownContext ? context.close() : page.close()),
  };
}

// The set-up every test file shares: before its tests the page's server, a browser and one
// context for its pages, then `ready(site)` (a file's own set-up, which must run after this
// one); after them all of it ends. `site.open(options)` opens the page in that context (see
// openPage).
function useSite(ready = async () => {}) {
  const site = {
    open: (options = {}) => openPage(site.browser, site.server.url, { context: site.context, ...options }),
  };
  before(async () => {
    site.server = await startServer();
    site.browser = await launchBrowser();
    site.context = await newContext(site.browser);
    await ready(site);
  });
  after(async () => {
    await site.browser?.close();
    await site.server?.close();
  });
  return site;
}

module.exports = { UI_DIR, startServer, launchBrowser, newContext, openPage, useSite, status, flavor };
