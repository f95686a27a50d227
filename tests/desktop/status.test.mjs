// The whole desktop program against a fake site on 127.0.0.1: the page in the real window
// renders the worker's status events, "Upload now" sends the waiting batch to the site,
// get_status answers the same record as the last event, keys in the same order, and the
// page's autostart setting writes and removes the autostart entry.
// Leaves a screenshot of the window, as the user sees it after the upload, in the build folder.
//   node status.test.mjs <dedirizer> <screenshot.png>
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { check, main, run, tempHome, visibleWindows, waitFor, webDriverSession, webServer } from './lib.mjs';

const [binary, screenshot] = process.argv.slice(2);

// The keys of the status record and of one flavor in it, in the order the program writes them.
const STATUS_KEYS = ['version', 'site', 'game_dir', 'flavors', 'flavor', 'addon_installed', 'addon_version',
  'pack_version', 'accounts', 'queued', 'refused', 'registered', 'install', 'last_upload', 'last_message',
  'totals', 'last_counts', 'batches_sent', 'auctionator', 'send_hotfix', 'hotfix_last', 'hotfix_message',
  'paused', 'autostart', 'busy', 'retry_in', 'errors', 'update', 'settings_unknown', 'history_unknown'];
const FLAVOR_KEYS = ['name', 'path', 'preferred', 'selected', 'addon_installed', 'addon_version', 'pack_version'];

// A game installation with one flavor, the addon installed and one account holding a batch.
function makeGame(root) {
  const flavor = path.join(root, 'World of Warcraft', '_retail_');
  const addon = path.join(flavor, 'Interface', 'AddOns', 'VoviredaZazode');
  fs.mkdirSync(addon, { recursive: true });
  fs.writeFileSync(path.join(addon, 'VoviredaZazode.toc'), '## Title: VoviredaZazode\n## Version: 1.4.2\n');
  const saved = path.join(flavor, 'WTF', 'Account', 'PLAYER', 'SavedVariables');
  fs.mkdirSync(saved, { recursive: true });
  fs.writeFileSync(path.join(saved, 'VoviredaZazode.lua'),
    'VoviredaZazodeDB = {\n  ["addon"] = "1.4.2",\n  ["batches"] = {\n' +
    '    ["1700000000-1"] = { ["kills"] = { { ["npc"] = 1234, ["t"] = 1700000000 } } },\n  },\n}\n');
  return path.join(root, 'World of Warcraft');
}

await main(async (cleanup) => {
  const home = tempHome();
  cleanup(() => fs.rmSync(home.root, { recursive: true, force: true }));
  const game = makeGame(home.root);
  const uploads = [];
  const site = await webServer((req) => {
    if (req.method === 'POST' && req.url === '/api/addon/register') {
      return { status: 200, headers: { 'Content-Type': 'application/json' }, body: '{"token":"t0k3n","install":"inst-1"}' };
    }
    if (req.method === 'POST' && req.url === '/api/addon/upload') {
      const body = JSON.parse(zlib.gunzipSync(req.body).toString());
      uploads.push(body);
      const ids = (body.batches ?? []).map((b) => b.id);
      return { status: 200, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ stored: ids, skipped: [] }) };
    }
    return { status: 404, body: '' };
  });
  cleanup(() => site.close());

  const qnHome = path.join(home.root, 'qn');
  fs.mkdirSync(qnHome);
  // Paused, so nothing goes up before the page's "Upload now" asks for it.
  fs.writeFileSync(path.join(qnHome, 'config.json'), JSON.stringify({ game_dir: game, paused: true }));
  const env = { ...home.env, QN_HOME: qnHome, QN_SITE: site.url, QN_TEST_WEBDRIVER: '1' };
  const page = await webDriverSession(binary, [], env);
  cleanup(() => page.close());

  // The status events reach the page: the game folder, the addon version, one batch waiting.
  const shown = await waitFor('the status to be rendered', async () => {
    const s = await page.execute(`return { dir: document.getElementById('game-dir').textContent,
      addon: document.getElementById('addon').textContent, queued: document.getElementById('queued').textContent };`);
    return s.dir.includes('World of Warcraft') && s.queued.includes('1') ? s : undefined;
  });
  check(shown.addon.includes('1.4.2'), `addon shown as ${JSON.stringify(shown)}`);
  check(site.requests.some((r) => r.url === '/api/addon/register'), 'the worker did not register with the site');
  check(uploads.length === 0, 'something was uploaded while paused');

  // Every status event from here on, as the page's listeners receive it.
  await page.execute(`window.__events = [];
    window.__QN__.event.listen('status', (event) => window.__events.push(event.payload));
    return true;`);

  // "Upload now" on the page sends the batch to the site, paused or not.
  await page.execute(`document.getElementById('upload').click(); return true;`);
  await waitFor('the upload to reach the site', () => uploads.length > 0);
  check(JSON.stringify((uploads[0].batches ?? []).map((b) => b.id)) === '["1700000000-1"]',
        `uploaded ${JSON.stringify(uploads[0])}`);
  await waitFor('the page to show nothing waiting', async () => {
    const q = await page.execute(`return document.getElementById('queued').textContent;`);
    return !q.includes('1') ? true : undefined;
  });

  // Once the worker is idle, get_status answers what the last event carried, with the keys of
  // the record and of its flavors in the same order. An event that comes in between the two
  // makes the probe look again.
  const pair = await waitFor('an idle worker to compare get_status with its last event', async () => {
    const r = await page.executeAsync(`const done = arguments[arguments.length - 1];
      const events = window.__events;
      const before = events.length;
      window.__QN__.core.invoke('get_status').then(
        (answer) => done({ before, after: events.length, answer: JSON.stringify(answer),
                           event: before > 0 ? JSON.stringify(events[before - 1]) : null }),
        (error) => done({ error: String(error) }));`);
    check(!r.error, `get_status failed: ${r.error}`);
    if (r.before === 0 || r.after !== r.before || JSON.parse(r.event).busy !== null) return undefined;
    return r;
  });
  check(pair.answer === pair.event, `get_status answered\n${pair.answer}\nthe last status event carried\n${pair.event}`);
  const answer = JSON.parse(pair.answer);
  check(JSON.stringify(Object.keys(answer)) === JSON.stringify(STATUS_KEYS),
        `get_status keys: ${Object.keys(answer).join(', ')}`);
  check(answer.flavors.length === 1 && JSON.stringify(Object.keys(answer.flavors[0])) === JSON.stringify(FLAVOR_KEYS),
        `get_status flavor keys: ${JSON.stringify(answer.flavors)}`);

  if (screenshot) {
    const [id] = await visibleWindows();
    check(id, 'no window to take a picture of');
    // The page may not have painted its last change yet: wait for a frame with content.
    await waitFor('a painted window to take a picture of', async () => {
      const shot = await run('import', ['-window', id, screenshot]);
      if (shot.code !== 0) return undefined;
      const colours = await run('identify', ['-format', '%k', screenshot]);
      return Number(colours.stdout) > 8 ? true : undefined;
    });
  }

  // The autostart checkbox writes the entry, and clearing it removes it again.
  const entry = path.join(home.config, 'autostart', 'com.vorazida.dedirizer.desktop');
  await page.execute(`document.getElementById('autostart').click(); return true;`);
  const text = await waitFor('the autostart entry', () => fs.existsSync(entry) && fs.readFileSync(entry, 'utf8'));
  check(text.includes(`Exec="${fs.realpathSync(binary)}" --autostart`), `autostart entry:\n${text}`);
  await waitFor('the checkbox to show the entry', () => page.execute(`return document.getElementById('autostart').checked;`));
  await page.execute(`document.getElementById('autostart').click(); return true;`);
  await waitFor('the autostart entry to go', () => !fs.existsSync(entry));
});
