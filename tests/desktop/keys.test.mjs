// The real window driven by the keyboard alone, as a user drives it, without WebDriver (whose
// automated view does not show what is checked here): the game version picked from the
// selector's menu is the one the focused selector shows at once, and while the folder chooser
// is open the window takes no keys, so they cannot change a setting behind it.
//   node keys.test.mjs <dedirizer>
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { check, main, run, sleep, start, stop, tempHome, visibleWindows, waitFor } from './lib.mjs';

const [binary] = process.argv.slice(2);

// Fresh starts, each picking the other version and back: the old choice stayed drawn after
// most first picks of a start, and after about half of the others.
const STARTS = 3;

// A game with two flavors that differ only in name, so that the window looks the same whichever
// is chosen, except for the selector.
function makeWorld(cleanup) {
  const home = tempHome();
  cleanup(() => fs.rmSync(home.root, { recursive: true, force: true }));
  const game = path.join(home.root, 'World of Warcraft');
  for (const name of ['_classic_', '_retail_']) {
    const addon = path.join(game, name, 'Interface', 'AddOns', 'VoviredaZazode');
    fs.mkdirSync(addon, { recursive: true });
    fs.writeFileSync(path.join(addon, 'VoviredaZazode.toc'), '## Version: 1.0\n');
    fs.mkdirSync(path.join(game, name, 'WTF'), { recursive: true });
  }
  const qnHome = path.join(home.root, 'qn');
  fs.mkdirSync(qnHome);
  return { home, game, qnHome, config: path.join(qnHome, 'config.json') };
}

function config(world) {
  try {
    return JSON.parse(fs.readFileSync(world.config, 'utf8'));
  } catch {
    return {};
  }
}

async function shot(id, file) {
  const r = await run('import', ['-window', id, file]);
  check(r.code === 0, `no picture of the window: ${r.stderr}`);
}

// The number of pixels in which two pictures differ, left of the strip at the right edge where
// the engine shows its scroll indicator for a while after a key or a menu.
async function difference(a, b, diff = '/dev/null') {
  const left = (file) => `${file}[424x10000+0+0]`;
  const r = await run('compare', ['-metric', 'AE', '-fuzz', '5%', left(a), left(b), diff]);
  return Number(r.stderr.trim().split(/\s+/)[0]);
}

// A picture of the window once the page is painted and has stopped changing: it has rendered
// the worker's idle status.
async function settled(id, file) {
  const before = file + '.before.png';
  await shot(id, before);
  await waitFor('the window to show the page and stop changing', async () => {
    await sleep(700);
    await shot(id, file);
    const colours = Number((await run('identify', ['-format', '%k', file])).stdout);
    const same = (await difference(before, file)) === 0;
    fs.copyFileSync(file, before);
    return colours > 8 && same ? true : undefined;
  }, 30000);
  fs.rmSync(before);
}

// The program over `world` with the configuration `settings`; its window has the keyboard's
// focus and shows the idle page.
async function open(world, settings, cleanup) {
  // With a token there is no registration, whose failure would list a time that differs.
  fs.writeFileSync(world.config, JSON.stringify({ game_dir: world.game, paused: true, token: 't', ...settings }));
  const program = start(binary, [], { ...world.home.env, QN_HOME: world.qnHome });
  cleanup(() => stop(program));
  const [id] = await waitFor('the window to appear', async () => {
    if (program.done) throw new Error(`the program ended: ${program.stderr}`);
    const ids = await visibleWindows();
    return ids.length > 0 ? ids : undefined;
  });
  await settled(id, path.join(world.home.root, 'opened.png'));
  await run('xdotool', ['windowfocus', '--sync', id]);
  return { program, id };
}

// Tab into the page, whose first control is the selector, until the focus ring shows: a key
// that comes while the window is still taking the focus is lost.
async function focusSelector(id, file) {
  const unfocused = file + '.unfocused.png';
  await settled(id, unfocused);
  for (let i = 0; ; i += 1) {
    await key('Tab');
    await settled(id, file);
    if ((await difference(unfocused, file)) > 20) break;
    check(i < 3, 'Tab does not reach the selector');
    await run('xdotool', ['windowfocus', '--sync', id]);
  }
  fs.rmSync(unfocused);
}

// Each key after the last one's effect had time to show (a menu to open, the focus to move).
async function key(...keys) {
  for (const k of keys) {
    const r = await run('xdotool', ['key', '--delay', '150', k]);
    check(r.code === 0, `xdotool key ${k}: ${r.stderr}`);
    await sleep(500);
  }
}

// Picks `chosen` from the focused selector's menu: the space bar opens it, the arrow goes to the
// other entry, Return takes it. On a loaded machine a key can come before the menu is there to
// take it, and nothing is chosen; then the menu is closed and the keys are tried again.
async function choose(world, chosen, what) {
  for (let attempt = 1; ; attempt += 1) {
    await key('space', chosen === '_classic_' ? 'Up' : 'Down', 'Return');
    try {
      await waitFor(`${what} to be saved`, () => config(world).flavor === chosen, 6000);
      return;
    } catch (error) {
      if (attempt === 3) throw error;
      await key('Escape');
    }
  }
}

await main(async (cleanup) => {
  const world = makeWorld(cleanup);
  // Kept when a picture shows the fault.
  const pictures = fs.mkdtempSync(path.join(os.tmpdir(), 'dedirizer-keys-'));

  // What the focused selector looks like with each version chosen at the start: the page's
  // first focusable control is the selector. The menu lists _classic_, then _retail_.
  const looks = { _classic_: path.join(pictures, 'classic.png'), _retail_: path.join(pictures, 'retail.png') };
  let { program, id } = await open(world, { flavor: '_classic_' }, cleanup);
  await focusSelector(id, looks._classic_);

  // Chosen from the selector's menu (opened with the space bar, the other entry, Return), in
  // turn, in fresh starts, where the fault showed most: each choice is saved, and the selector,
  // still focused, shows it as a selector with that choice at the start does.
  for (let start = 1; start <= STARTS; start += 1) {
    await stop(program);
    ({ program, id } = await open(world, { flavor: '_retail_' }, cleanup));
    await focusSelector(id, looks._retail_);
    for (const chosen of ['_classic_', '_retail_']) {
      const pick = `start ${start}, ${chosen}`;
      await choose(world, chosen, pick);
      const after = path.join(pictures, `${start}${chosen}.png`);
      await settled(id, after);
      const changed = await difference(looks[chosen], after, path.join(pictures, `${start}${chosen}diff.png`));
      // A stray pixel of smoothing may differ; a name drawn in place of another differs in hundreds.
      check(changed <= 20, `${pick}: the focused selector is drawn unlike one with ${chosen} chosen ` +
                           `(${changed} pixels differ; the pictures are in ${pictures})`);
    }
  }

  // The folder chooser opened from the page (Tab from the selector: Upload now, the four
  // checkboxes, then Change game folder…). With it open, keys typed into the window go
  // nowhere: shift+Tab would reach the item-cache checkbox and the space bar untick it.
  await key('Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'space');
  const [dialog] = await waitFor('the folder chooser', async () => {
    const ids = await visibleWindows('Pick the World of Warcraft folder');
    return ids.length > 0 ? ids : undefined;
  });
  check(config(world).send_hotfix !== false, 'the item cache was switched off before the test');
  await run('xdotool', ['windowfocus', '--sync', id]);
  await key('shift+Tab', 'space');
  await sleep(2500);
  check(config(world).send_hotfix !== false, 'the window took keys while the folder chooser was open');
  await run('xdotool', ['windowfocus', '--sync', dialog]);
  await key('Escape');
  await waitFor('the folder chooser to close', async () =>
    ((await visibleWindows('Pick the World of Warcraft folder')).length === 0 ? true : undefined), 10000);
  fs.rmSync(pictures, { recursive: true, force: true });
});
