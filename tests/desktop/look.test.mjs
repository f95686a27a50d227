// The page as the real window draws it, in the light and in the dark scheme: a flavor folder
// with a long name keeps the selector inside its card and the page from scrolling sideways, at
// the window's first width and at its least, and a checkbox is drawn in the scheme's colours,
// the unticked box in the card's colour and the ticked one in the accent colour.
//   node look.test.mjs <dedirizer>
import fs from 'node:fs';
import path from 'node:path';
import { check, main, run, tempHome, visibleWindows, waitFor, webDriverSession } from './lib.mjs';

const [binary] = process.argv.slice(2);

// GTK_THEME is how a test picks the desktop's scheme; the web view follows GTK's.
const SCHEMES = [
  { name: 'light', theme: 'Adwaita', card: '#ffffff', accent: '#1a6b52' },
  { name: 'dark', theme: 'Adwaita:dark', card: '#222325', accent: '#3fae86' },
];
const WIDTHS = [440, 360];
const LONG = '_' + 'x'.repeat(198) + '_';

// A game installation with two flavors, the long-named one chosen in the configuration.
function makeHome() {
  const home = tempHome();
  const game = path.join(home.root, 'World of Warcraft');
  for (const name of ['_retail_', LONG]) fs.mkdirSync(path.join(game, name, 'WTF'), { recursive: true });
  const qnHome = path.join(home.root, 'qn');
  fs.mkdirSync(qnHome);
  fs.writeFileSync(path.join(qnHome, 'config.json'), JSON.stringify({ game_dir: game, flavor: LONG, paused: true }));
  return { home, qnHome };
}

// The colour of one pixel of a PNG file as "#rrggbb".
async function pixel(file, x, y) {
  const r = await run('convert', [file, '-crop', `1x1+${x}+${y}`, '+repage', '-depth', '8', 'txt:-']);
  const hex = /#([0-9A-Fa-f]{6})/.exec(r.stdout);
  check(hex, `no pixel at ${x},${y} of ${file}: ${r.stdout}${r.stderr}`);
  return '#' + hex[1].toLowerCase();
}

function near(a, b) {
  const channels = (c) => [1, 3, 5].map((i) => parseInt(c.slice(i, i + 2), 16));
  const [x, y] = [channels(a), channels(b)];
  return x.every((v, i) => Math.abs(v - y[i]) <= 6);
}

async function checkScheme(scheme, cleanup) {
  const { home, qnHome } = makeHome();
  cleanup(() => fs.rmSync(home.root, { recursive: true, force: true }));
  const env = { ...home.env, QN_HOME: qnHome, QN_TEST_WEBDRIVER: '1', GTK_THEME: scheme.theme };
  const page = await webDriverSession(binary, [], env);
  cleanup(() => page.close());

  await waitFor(`${scheme.name}: the long flavor to be chosen in the selector`, () => page.execute(
    `const s = document.getElementById('flavor');
     return !document.getElementById('flavor-row').hidden && s.value === arguments[0];`, [LONG]));
  const dark = await page.execute(`return matchMedia('(prefers-color-scheme: dark)').matches;`);
  check(dark === (scheme.name === 'dark'), `${scheme.name}: the page takes the desktop for ${dark ? 'dark' : 'light'}`);

  const [id] = await visibleWindows();
  check(id, `${scheme.name}: no window`);
  for (const width of WIDTHS) {
    await run('xdotool', ['windowsize', id, String(width), '680']);
    await waitFor(`${scheme.name}: the page to be ${width} px wide`,
      async () => (await page.execute('return window.innerWidth;')) === width);
    const fit = await page.execute(`
      const card = document.getElementById('flavor').closest('section');
      const outer = card.getBoundingClientRect();
      const style = getComputedStyle(card);
      const box = document.getElementById('flavor').getBoundingClientRect();
      return { page: document.documentElement.scrollWidth, window: window.innerWidth,
               box: [box.left, box.right],
               inside: [outer.left + parseFloat(style.borderLeftWidth), outer.right - parseFloat(style.borderRightWidth)] };`);
    check(fit.page <= fit.window, `${scheme.name}, ${width} px: the page is ${fit.page} px wide in a window of ${fit.window}`);
    check(fit.box[0] >= fit.inside[0] - 0.5 && fit.box[1] <= fit.inside[1] + 0.5,
          `${scheme.name}, ${width} px: the selector spans ${fit.box} outside its card's ${fit.inside}`);
  }

  // In a window tall enough to show every box without scrolling: a point inside the unticked
  // box, away from its border, and one inside the ticked box next to its corner, away from the
  // tick. Painting follows the page's changes a little later, so a picture that does not show
  // both colours yet is taken again.
  await run('xdotool', ['windowsize', id, '440', '1000']);
  const shot = path.join(home.root, `${scheme.name}.png`);
  let seen = {};
  try {
    await waitFor(`${scheme.name}: the boxes to be painted`, async () => {
      const points = await page.execute(`
        const box = (id) => document.getElementById(id).getBoundingClientRect();
        const unticked = box('autostart');
        const ticked = box('paused');
        return { ratio: window.devicePixelRatio, ticked: document.getElementById('paused').checked,
                 shown: ticked.bottom <= window.innerHeight && unticked.bottom <= window.innerHeight,
                 unticked: [Math.round(unticked.left + unticked.width / 2), Math.round(unticked.top + unticked.height / 2)],
                 corner: [Math.round(ticked.left + 3), Math.round(ticked.top + 3)] };`);
      check(points.ratio === 1 && points.ticked, `${scheme.name}: ${JSON.stringify(points)}`);
      if (!points.shown) return undefined;
      fs.writeFileSync(shot, await page.screenshot());
      seen = { unticked: await pixel(shot, ...points.unticked), ticked: await pixel(shot, ...points.corner) };
      return near(seen.unticked, scheme.card) && near(seen.ticked, scheme.accent);
    }, 15000);
  } catch (error) {
    if (!error.message.startsWith('timed out')) throw error;
    check(false, `${scheme.name}: the unticked box is drawn ${seen.unticked} (the card is ${scheme.card}), ` +
                 `the ticked one ${seen.ticked} (the accent is ${scheme.accent})`);
  }
  await page.close();
}

await main(async (cleanup) => {
  for (const scheme of SCHEMES) await checkScheme(scheme, cleanup);
});
