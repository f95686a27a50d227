// Started by its autostart entry (--autostart), the program runs with its window hidden until
// a second launch shows it.
//   node autostart.test.mjs <dedirizer>
import fs from 'node:fs';
import path from 'node:path';
import { busNameOwned, check, main, start, stop, tempHome, visibleWindows, waitFor } from './lib.mjs';

const [binary] = process.argv.slice(2);

await main(async (cleanup) => {
  const home = tempHome();
  cleanup(() => fs.rmSync(home.root, { recursive: true, force: true }));
  const first = start(binary, ['--autostart'], home.env);
  cleanup(() => stop(first));

  // The tray's image is written by the set-up step, after the window exists and at the point
  // where a start without --autostart shows it.
  const trayIcon = path.join(home.run, 'com.vorazida.dedirizer-tray', 'com.vorazida.dedirizer-tray.png');
  await waitFor('the set-up step', () => {
    if (first.done) throw new Error(`the program ended: ${first.stderr}`);
    return fs.existsSync(trayIcon);
  });
  check(await busNameOwned(), 'the single-instance name is not on the bus');
  check((await visibleWindows()).length === 0, 'a window is shown although started with --autostart');

  const second = start(binary, [], home.env);
  const ended = await second.exited;
  check(ended.code === 0, `the second launch ended with ${ended.code}: ${second.stderr}`);
  await waitFor('the window to be shown', async () => ((await visibleWindows()).length === 1 ? true : undefined), 15000);
  check(!first.done, 'the first instance ended');
});
