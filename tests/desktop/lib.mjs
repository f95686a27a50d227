// Helpers for the desktop tests: a temporary home, the real program started under the test's
// Xvfb and session bus, waits on the X server and the bus, a local web server, and a small
// WebDriver client for WebKitWebDriver. Run by CTest under `xvfb-run -a dbus-run-session`.
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const PRODUCT = 'Vorazida Divuri Dedirizer';
export const BUS_NAME = 'com.vorazida.dedirizer.SingleInstance';

export function fail(message) {
  throw new Error(message);
}

export function check(condition, message) {
  if (!condition) fail(message);
}

// A folder of its own under the shell's TMPDIR, or under /tmp when that takes none.
function privateFolder(prefix) {
  try {
    return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  } catch {
    return fs.mkdtempSync(path.join('/tmp', prefix));
  }
}

// A fresh HOME with its own runtime, cache, config, data, state and temporary folders, so
// neither the program nor WebKit touches the real ones, whatever the shell holds.
export function tempHome() {
  const root = privateFolder('dedirizer-desktop-');
  const dirs = { root, home: path.join(root, 'home'), run: path.join(root, 'run'),
                 cache: path.join(root, 'cache'), config: path.join(root, 'config'),
                 data: path.join(root, 'data'), state: path.join(root, 'state'),
                 tmp: path.join(root, 'tmp') };
  for (const d of [dirs.home, dirs.run, dirs.cache, dirs.config, dirs.data, dirs.state, dirs.tmp]) {
    fs.mkdirSync(d, { recursive: true });
  }
  fs.chmodSync(dirs.run, 0o700);
  dirs.env = { ...process.env, HOME: dirs.home, XDG_RUNTIME_DIR: dirs.run, XDG_CACHE_HOME: dirs.cache,
               XDG_CONFIG_HOME: dirs.config, XDG_DATA_HOME: dirs.data, XDG_STATE_HOME: dirs.state,
               TMPDIR: dirs.tmp,
               // The site must never be the real one; tests that need one set their own.
               QN_SITE: 'http://127.0.0.1:9',
               // No accessibility bus: nothing here reads it, and it slows every start.
               NO_AT_BRIDGE: '1' };
  // Nor may the shell's own settings of the program, or a proxy, reach it.
  for (const name of ['APPIMAGE', 'QN_HOME', 'QN_TEST_WEBDRIVER', 'http_proxy', 'https_proxy',
                      'HTTP_PROXY', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY', 'no_proxy', 'NO_PROXY']) {
    delete dirs.env[name];
  }
  return dirs;
}

// Starts a program; `exited` settles with {code, signal} when it ends.
export function start(binary, args, env) {
  const child = spawn(binary, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const run = { child, stdout: '', stderr: '', done: false, started: Date.now() };
  child.stdout.on('data', (d) => { run.stdout += d; });
  child.stderr.on('data', (d) => { run.stderr += d; });
  run.exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    run.done = true;
    resolve({ code, signal, ms: Date.now() - run.started });
  }));
  return run;
}

export async function stop(run) {
  if (!run || run.done) return;
  run.child.kill('SIGTERM');
  await run.exited;
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls `probe` until it gives a value other than undefined/false, or fails after `ms`.
export async function waitFor(what, probe, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value !== undefined && value !== false && value !== null) return value;
    if (Date.now() > end) fail(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

export function run(command, args, env = process.env) {
  return new Promise((resolve) => {
    execFile(command, args, { env }, (error, stdout, stderr) => {
      resolve({ code: error ? (error.code ?? 1) : 0, stdout, stderr });
    });
  });
}

// The visible windows titled `name` (GTK's hidden leader window is not among them).
export async function visibleWindows(name = PRODUCT) {
  const r = await run('xdotool', ['search', '--onlyvisible', '--name', `^${name}$`]);
  return r.stdout.split('\n').filter((l) => l.trim() !== '');
}

export async function geometry(id) {
  const r = await run('xdotool', ['getwindowgeometry', '--shell', id]);
  const g = {};
  for (const line of r.stdout.split('\n')) {
    const [k, v] = line.split('=');
    if (v !== undefined) g[k] = Number(v);
  }
  return g;
}

export async function screenSize() {
  const r = await run('xdotool', ['getdisplaygeometry']);
  const [width, height] = r.stdout.trim().split(/\s+/).map(Number);
  return { width, height };
}

export async function busNameOwned(name = BUS_NAME) {
  const r = await run('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus',
    '--object-path', '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.NameHasOwner', name]);
  return r.stdout.includes('true');
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

// A web server on 127.0.0.1 that records every request and answers through `handler`
// (req, body) => {status, headers, body}, or a promise of it, by default 404. A promise that
// has not settled yet holds the request unanswered.
export async function webServer(handler = () => ({ status: 404, body: '' })) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const body = Buffer.concat(chunks);
      const entry = { method: req.method, url: req.url, headers: req.headers, body };
      requests.push(entry);
      const answer = (await handler(entry)) ?? { status: 404, body: '' };
      res.writeHead(answer.status, answer.headers ?? {});
      res.end(answer.body ?? '');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}`, requests, close: () => new Promise((r) => server.close(r)) };
}

// One WebDriver session on the program through WebKitWebDriver. The program is started by the
// driver with `env`, which must carry the variable that allows automation.
export async function webDriverSession(binary, args, env) {
  const port = await freePort();
  const driver = start('WebKitWebDriver', [`--port=${port}`], env);
  const base = `http://127.0.0.1:${port}`;
  async function call(method, url, body) {
    const res = await fetch(base + url, {
      method, headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (json.value && json.value.error) fail(`WebDriver ${method} ${url}: ${json.value.error}: ${json.value.message}`);
    return json.value;
  }
  await waitFor('WebKitWebDriver to listen', async () => {
    try { await fetch(`${base}/status`); return true; } catch { return false; }
  }, 20000);
  const session = await call('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
  });
  const id = session.sessionId;
  return {
    driver,
    execute: (script, scriptArgs = []) => call('POST', `/session/${id}/execute/sync`, { script, args: scriptArgs }),
    executeAsync: (script, scriptArgs = []) => call('POST', `/session/${id}/execute/async`, { script, args: scriptArgs }),
    url: () => call('GET', `/session/${id}/url`),
    // The page's viewport as the web view has painted it, as PNG bytes.
    screenshot: async () => Buffer.from(await call('GET', `/session/${id}/screenshot`), 'base64'),
    async close() {
      try { await call('DELETE', `/session/${id}`); } catch { /* the program may be gone already */ }
      await stop(driver);
    },
  };
}

// Runs the test body, prints the outcome, and ends the process with its status.
export async function main(body) {
  const cleanups = [];
  try {
    // The program gives up at once on a display that does not answer yet; on a loaded machine
    // the X server may still be starting when the test does.
    if (process.env.DISPLAY) {
      await waitFor('the X server', async () => (await run('xdpyinfo', [])).code === 0, 20000);
    }
    await body((fn) => cleanups.push(fn));
    console.log('PASS');
  } catch (error) {
    console.error(`FAIL: ${error.stack || error}`);
    process.exitCode = 1;
  } finally {
    for (const fn of cleanups.reverse()) {
      try { await fn(); } catch { /* keep cleaning */ }
    }
  }
  process.exit(process.exitCode ?? 0);
}
