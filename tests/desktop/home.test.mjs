// What the desktop program leaves in the user's home. With a home of its own and none of the
// XDG folder variables set, so that every folder falls back to its place under HOME, the
// program opens its window and shows its page, once started as a user starts it and once driven
// by WebKit's WebDriver, where the page also writes into every web store it has. Afterwards the
// home holds the program's own records and the tray's icon, and nothing of the web engine's: no
// web cache, HSTS list, media keys or web storage.
//   node home.test.mjs <dedirizer>
import fs from 'node:fs';
import path from 'node:path';
import { check, main, run, start, stop, tempHome, visibleWindows, waitFor, webDriverSession } from './lib.mjs';

const [binary] = process.argv.slice(2);

const TRAY_ICON = '.cache/com.vorazida.dedirizer-tray/com.vorazida.dedirizer-tray.png';
// What the program may keep under HOME: its configuration, its records and the tray's icon.
const OWN = [
  /^\.config\/com\.vorazida\.dedirizer\/[^/]+$/,
  /^\.local\/share\/com\.vorazida\.dedirizer\/(?:[^/]+|rejected\/[^/]+|hotfix\/[^/]+)$/,
  new RegExp(`^${TRAY_ICON.replaceAll('.', '\\.')}$`),
];

// Every file under `root`, and every folder with nothing in it, relative to `root`.
function entriesUnder(root, rel = '') {
  const entries = fs.readdirSync(path.join(root, rel), { withFileTypes: true });
  if (entries.length === 0 && rel !== '') return [`${rel}/`];
  return entries.flatMap((entry) => {
    const name = path.posix.join(rel, entry.name);
    return entry.isDirectory() ? entriesUnder(root, name) : [name];
  });
}

// A home with the XDG folder variables unset: the program, GLib and WebKit use their defaults
// under HOME, as on a desktop that sets none of them.
function bareHome(cleanup) {
  const home = tempHome();
  cleanup(() => fs.rmSync(home.root, { recursive: true, force: true }));
  const env = { ...home.env };
  for (const name of ['XDG_RUNTIME_DIR', 'XDG_CACHE_HOME', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_STATE_HOME']) {
    delete env[name];
  }
  // Mesa finds its shader cache, which every OpenGL program shares, through the password
  // database rather than HOME: without XDG_CACHE_HOME it would write into the real home's cache.
  env.MESA_SHADER_CACHE_DIR = path.join(home.root, 'mesa');
  return { home: home.home, env };
}

// The number of colours in the window's image: one while nothing is drawn in it.
async function colours(id) {
  const r = await run('sh', ['-c', `import -window "$1" png:- | convert png:- -format %k info:`, 'sh', id]);
  return Number(r.stdout.trim()) || 0;
}

// Started as a user starts it: the window shows the page, then the program is ended.
async function startedByTheUser(env, cleanup) {
  const desktop = start(binary, [], env);
  cleanup(() => stop(desktop));
  const [id] = await waitFor('the window', async () => {
    if (desktop.done) check(false, `the program ended: ${desktop.stderr}`);
    const ids = await visibleWindows();
    return ids.length > 0 ? ids : undefined;
  });
  await waitFor('the page to be drawn in the window', async () => ((await colours(id)) > 20 ? true : undefined));
  await stop(desktop);
}

// Driven by WebDriver: the page, once loaded, writes into local storage, IndexedDB and the cache
// storage, which the program keeps in memory only; then the session ends the program.
async function drivenByWebDriver(env, cleanup) {
  const page = await webDriverSession(binary, [], { ...env, QN_TEST_WEBDRIVER: '1' });
  cleanup(() => page.close());
  await waitFor('the page to load', async () => {
    const state = await page.execute('return [document.readyState, typeof window.__QN__];');
    return state[0] === 'complete' && state[1] === 'object' ? true : undefined;
  });
  const stored = await page.executeAsync(`
    const done = arguments[arguments.length - 1];
    (async () => {
      localStorage.setItem('kept', 'x'.repeat(4096));
      await new Promise((resolve, reject) => {
        const open = indexedDB.open('kept', 1);
        open.onupgradeneeded = () => open.result.createObjectStore('rows');
        open.onerror = () => reject(open.error);
        open.onsuccess = () => {
          const tx = open.result.transaction('rows', 'readwrite');
          tx.objectStore('rows').put('x'.repeat(4096), 'row');
          tx.oncomplete = resolve;
          tx.onerror = () => reject(tx.error);
        };
      });
      const cache = await caches.open('kept');
      await cache.put(new Request('https://vorazida.com/kept'), new Response('x'.repeat(4096)));
      return localStorage.getItem('kept').length;
    })().then((value) => done({ value }), (error) => done({ error: String(error) }));`);
  check(stored.value === 4096, `the page could not use its web stores: ${JSON.stringify(stored)}`);
  await page.close();
}

// Under WebDriver the program and its page also speak to the driver over a local socket, for
// which GLib reads the desktop's proxy settings; dconf keeps the file that tells of their
// changes in the runtime folder, which falls back to ~/.cache when XDG_RUNTIME_DIR is unset.
const STARTS = [
  { name: 'started by the user', run: startedByTheUser, alsoLeft: [] },
  { name: 'driven by WebDriver', run: drivenByWebDriver, alsoLeft: [/^\.cache\/dconf\/user$/] },
];

await main(async (cleanup) => {
  for (const how of STARTS) {
    const { home, env } = bareHome(cleanup);
    await how.run(env, cleanup);
    const entries = entriesUnder(home).sort();
    const allowed = [...OWN, ...how.alsoLeft];
    const foreign = entries.filter((entry) => !allowed.some((pattern) => pattern.test(entry)));
    check(foreign.length === 0,
          `${how.name}: the home holds ${JSON.stringify(foreign)} besides the program's own files`);
    check(entries.includes(TRAY_ICON),
          `${how.name}: the tray's icon is not at ~/${TRAY_ICON}: ${JSON.stringify(entries)}`);
  }
});
