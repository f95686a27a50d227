// The real window while state.json cannot be read (a folder stands at its name, which even the
// root user cannot read as a file): the page lists why, shows the game folder and the settings
// of config.json, shows what the records hold as not known, and disables each control that
// would save over them, saying why. Once the file can be read again the program reads it within
// a minute, the page shows what it holds with every control free, and a write of the game's
// saved variables reaches the program through the watcher.
//   node unread.test.mjs <dedirizer>
import fs from 'node:fs';
import path from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import { check, main, tempHome, waitFor, webDriverSession } from './lib.mjs';

const [binary] = process.argv.slice(2);

const RECORD_CONTROLS = ['upload', 'pick', 'find', 'flavor', 'paused', 'auctionator', 'send_hotfix'];

function savedVariables(ids) {
  const batches = ids.map((id) => `    ["${id}"] = { ["kills"] = { { ["npc"] = 1, ["t"] = 1700000000 } } },\n`).join('');
  return `VoviredaZazodeDB = {\n  ["addon"] = "1.4.2",\n  ["batches"] = {\n${batches}  },\n}\n`;
}

await main(async (cleanup) => {
  const home = tempHome();
  cleanup(() => fs.rmSync(home.root, { recursive: true, force: true }));
  const game = path.join(home.root, 'World of Warcraft');
  for (const name of ['_classic_', '_retail_']) {
    fs.mkdirSync(path.join(game, name, 'Interface', 'AddOns', 'VoviredaZazode'), { recursive: true });
  }
  const saved = path.join(game, '_retail_', 'WTF', 'Account', 'PLAYER', 'SavedVariables', 'VoviredaZazode.lua');
  fs.mkdirSync(path.dirname(saved), { recursive: true });
  fs.writeFileSync(saved, savedVariables(['1700000000-1']));

  const qnHome = path.join(home.root, 'qn');
  fs.mkdirSync(qnHome);
  // Paused with a token: nothing goes to the (absent) site, and what is read stays queued.
  fs.writeFileSync(path.join(qnHome, 'config.json'),
    JSON.stringify({ game_dir: game, flavor: '_retail_', paused: true, token: 't', auctionator: true }));
  const stateJson = path.join(qnHome, 'state.json');
  fs.mkdirSync(stateJson);
  const page = await webDriverSession(binary, [], { ...home.env, QN_HOME: qnHome, QN_TEST_WEBDRIVER: '1' });
  cleanup(() => page.close());

  const read = () => page.execute(`
    const get = (id) => document.getElementById(id);
    const controls = arguments[0];
    return {
      errors: [...document.querySelectorAll('#errors li')].map((li) => li.textContent),
      dir: get('game-dir').textContent,
      queued: get('queued').textContent,
      last: get('last-upload').textContent,
      totals: get('totals-none').textContent,
      auctionator: get('auctionator').checked,
      disabled: controls.filter((id) => get(id).disabled),
      reasons: controls.filter((id) => get(id).title !== '' && get(id).getAttribute('aria-describedby')),
      autostart: get('autostart').disabled,
      hints: ['status-locked', 'settings-locked'].filter((id) => get(id) && get(id).checkVisibility()),
      idle: get('busy').hidden,
    };`, [RECORD_CONTROLS]);

  const unread = await waitFor('the page to show that state.json cannot be read', async () => {
    const shown = await read();
    return shown.errors.length > 0 && shown.idle ? shown : undefined;
  });
  const expected = {
    errors: [`${stateJson}: Is a directory (os error 21)`],
    dir: game, queued: 'Not known', last: 'Not known', totals: 'Not known.', auctionator: true,
    disabled: RECORD_CONTROLS, reasons: RECORD_CONTROLS, autostart: false,
    hints: ['status-locked', 'settings-locked'], idle: true,
  };
  check(isDeepStrictEqual(unread, expected),
        `while state.json cannot be read the page shows\n${JSON.stringify(unread)}\nnot\n${JSON.stringify(expected)}`);

  // Put right: read within a minute, well before the ten-minute rescan.
  fs.rmSync(stateJson, { recursive: true });
  const mended = Date.now();
  const known = await waitFor('the page to show the records', async () => {
    const shown = await read();
    return shown.errors.length === 0 && shown.idle ? shown : undefined;
  }, 60000);
  check(Date.now() - mended < 45000, `read ${Date.now() - mended} ms after the file was put right`);
  const free = {
    errors: [], dir: game, queued: '1 session (paused)', last: 'never', totals: 'Nothing yet.',
    auctionator: true, disabled: [], reasons: [], autostart: false, hints: [], idle: true,
  };
  check(isDeepStrictEqual(known, free),
        `once state.json is read the page shows\n${JSON.stringify(known)}\nnot\n${JSON.stringify(free)}`);

  // The game writes its saved variables: the watcher brings a rescan a few seconds later.
  fs.writeFileSync(saved, savedVariables(['1700000000-1', '1700000000-2']));
  await waitFor('the new batch to be queued', async () =>
    ((await read()).queued === '2 sessions (paused)' ? true : undefined), 30000);
});
