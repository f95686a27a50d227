// The window of the real program under Xvfb: it opens at 440 x 680 in the middle of the screen,
// a second launch ends with 0 and brings it back after a close request hid it, a command-line
// pass runs beside it, and the first process stays all along.
//   node window.test.mjs <dedirizer> <close_window>
import fs from 'node:fs';
import { PRODUCT, busNameOwned, check, geometry, main, run, screenSize, start, stop, tempHome, visibleWindows,
         waitFor } from './lib.mjs';

const [binary, closeWindow] = process.argv.slice(2);

await main(async (cleanup) => {
  const home = tempHome();
  cleanup(() => fs.rmSync(home.root, { recursive: true, force: true }));
  const first = start(binary, [], home.env);
  cleanup(() => stop(first));

  const [id] = await waitFor('the window to appear', async () => {
    if (first.done) throw new Error(`the program ended: ${first.stderr}`);
    const ids = await visibleWindows();
    return ids.length > 0 ? ids : undefined;
  });
  const g = await geometry(id);
  const screen = await screenSize();
  check(g.WIDTH === 440 && g.HEIGHT === 680, `window is ${g.WIDTH}x${g.HEIGHT}, not 440x680`);
  check(Math.abs(g.X - (screen.width - 440) / 2) <= 1 && Math.abs(g.Y - (screen.height - 680) / 2) <= 1,
        `window at ${g.X},${g.Y} is not centred on ${screen.width}x${screen.height}`);

  // The window cannot be made smaller than 360 x 420: the size hints that a window manager
  // enforces (a bare Xvfb has none to do it).
  const hints = await run('xprop', ['-id', id, 'WM_NORMAL_HINTS']);
  check(/minimum size: 360 by 420/.test(hints.stdout), `no minimum size of 360 x 420 in ${hints.stdout}`);

  // A close request hides the window; the process goes on.
  await waitFor('the single-instance name on the bus', () => busNameOwned());
  const closed = await run(closeWindow, [id]);
  check(closed.code === 0, `close_window failed: ${closed.stderr}`);
  await waitFor('the window to hide', async () => ((await visibleWindows()).length === 0 ? true : undefined), 10000);
  check(!first.done, 'the program ended when its window was closed');

  // A command-line pass never meets the guard: it runs its report beside the desktop instance.
  const once = await run(binary, ['--once'], home.env);
  check(once.stdout.startsWith(`${PRODUCT} `), `--once beside the window printed ${JSON.stringify(once.stdout)}`);
  check((await visibleWindows()).length === 0, '--once showed the hidden window');

  // A second launch hands over to the first and ends with 0; the first shows its window again.
  const second = start(binary, [], home.env);
  const ended = await Promise.race([second.exited, new Promise((r) => setTimeout(() => r(null), 10000))]);
  check(ended !== null, 'the second launch did not end within 10 s');
  check(ended.code === 0, `the second launch ended with ${ended.code}: ${second.stderr}`);
  const again = await waitFor('the window to come back', async () => {
    const ids = await visibleWindows();
    return ids.length > 0 ? ids : undefined;
  }, 10000);
  check(again.length === 1 && again[0] === id, `expected the same window ${id}, got ${again}`);
  check(!first.done, 'the first instance ended');

  // Again with --autostart: the second launch still shows the running window.
  await run(closeWindow, [id]);
  await waitFor('the window to hide again', async () => ((await visibleWindows()).length === 0 ? true : undefined), 10000);
  const third = start(binary, ['--autostart'], home.env);
  const third_end = await third.exited;
  check(third_end.code === 0, `the launch with --autostart ended with ${third_end.code}`);
  await waitFor('the window to come back for --autostart', async () => ((await visibleWindows()).length === 1 ? true : undefined), 10000);
});
