// How a desktop start ends when it cannot go on: without a display, when the running instance
// does not take the hand-over, without a tray library and without its desktop module, the
// program ends with its message and a status other than 0 (the first two before it has a
// window or a tray icon); without any session bus it runs unguarded.
//   node start.test.mjs <dedirizer> <hold_bus_name>
import fs from 'node:fs';
import path from 'node:path';
import { BUS_NAME, check, fail, main, start, stop, tempHome, visibleWindows, waitFor } from './lib.mjs';

const [binary, holdBusName] = process.argv.slice(2);

async function ended(run, what, ms = 15000) {
  const end = await Promise.race([run.exited, new Promise((r) => setTimeout(() => r(null), ms))]);
  check(end !== null, `${what}: the program did not end within ${ms / 1000} s`);
  return end;
}

await main(async (cleanup) => {
  const home = tempHome();
  cleanup(() => fs.rmSync(home.root, { recursive: true, force: true }));
  // The set-up step writes the tray's image first of all; its absence says no set-up ran.
  const trayIcon = path.join(home.run, 'com.vorazida.dedirizer-tray', 'com.vorazida.dedirizer-tray.png');

  // No display at all.
  const headless = { ...home.env };
  delete headless.DISPLAY;
  delete headless.WAYLAND_DISPLAY;
  const blind = start(binary, [], headless);
  const blindEnd = await ended(blind, 'without a display');
  check(blindEnd.code !== 0 && blindEnd.code !== null, `without a display the program ended with ${blindEnd.code}`);
  check(blind.stderr.startsWith('the companion app: '), `without a display: ${JSON.stringify(blind.stderr)}`);
  check(!fs.existsSync(trayIcon), 'the set-up step ran without a display');

  // The bus name is taken by something that does not answer the hand-over.
  const holder = start(holdBusName, [BUS_NAME], home.env);
  cleanup(() => stop(holder));
  await waitFor('the bus name to be held', () => holder.stdout.includes('ready') || (holder.done && fail(holder.stderr)));
  const refused = start(binary, [], home.env);
  const refusedEnd = await ended(refused, 'with a silent owner of the bus name');
  check(refusedEnd.code !== 0 && refusedEnd.code !== null, `a failed hand-over ended with ${refusedEnd.code}`);
  check(/^the companion app: failed to forward arguments to the running instance: \S.*\n$/.test(refused.stderr),
        `a failed hand-over: ${JSON.stringify(refused.stderr)}`);
  check(!fs.existsSync(trayIcon), 'the set-up step ran although the hand-over failed');
  check((await visibleWindows()).length === 0, 'a window is shown although the hand-over failed');
  await stop(holder);

  // Neither tray library can be loaded: both are hidden behind an empty file in a mount
  // namespace of the program's own, where the system allows one.
  const libraries = new Set();
  for (const dir of ['/lib', '/usr/lib', '/lib64', '/usr/lib64', '/lib/x86_64-linux-gnu', '/usr/lib/x86_64-linux-gnu',
                     '/lib/aarch64-linux-gnu', '/usr/lib/aarch64-linux-gnu']) {
    for (const name of ['libayatana-appindicator3.so.1', 'libappindicator3.so.1']) {
      try { libraries.add(fs.realpathSync(path.join(dir, name))); } catch { /* not there */ }
    }
  }
  const masks = [...libraries].map((f) => `mount --bind /dev/null '${f}' || exit 97`).join('; ');
  const trayless = start('unshare', ['-m', '--propagation', 'private', 'sh', '-c', `${masks}; exec "$0"`, binary],
                         home.env);
  const traylessEnd = await ended(trayless, 'without a tray library', 30000);
  if (traylessEnd.code === 97 || /unshare: /.test(trayless.stderr)) {
    console.log(`SKIP the tray library check: no private mount namespace here (${trayless.stderr.trim()})`);
  } else {
    check(traylessEnd.code !== 0 && traylessEnd.code !== null, `without a tray library the program ended with ${traylessEnd.code}`);
    check(trayless.stderr.endsWith('Failed to load ayatana-appindicator3 or appindicator3 dynamic library\n'),
          `without a tray library: ${JSON.stringify(trayless.stderr)}`);
  }

  // The executable without the desktop module beside it: the desktop program cannot start,
  // while the command-line pass, which never loads the module, still runs.
  const alone = path.join(home.root, 'alone');
  fs.mkdirSync(alone);
  fs.copyFileSync(binary, path.join(alone, 'dedirizer'));
  fs.chmodSync(path.join(alone, 'dedirizer'), 0o755);
  const moduleless = start(path.join(alone, 'dedirizer'), [], home.env);
  const modulelessEnd = await ended(moduleless, 'without the desktop module');
  check(modulelessEnd.code === 1, `without the desktop module the program ended with ${modulelessEnd.code}`);
  check(/^the companion app: can't load the desktop module: .*dedirizer-desktop\.so.*\n$/.test(moduleless.stderr),
        `without the desktop module: ${JSON.stringify(moduleless.stderr)}`);
  const pass = start(path.join(alone, 'dedirizer'), ['--once', '--game', path.join(home.root, 'no-game')], home.env);
  const passEnd = await ended(pass, 'a command-line pass without the desktop module');
  check(passEnd.code === 1 && pass.stdout.includes('No World of Warcraft folder found'),
        `a command-line pass without the desktop module ended with ${passEnd.code}: ${JSON.stringify(pass.stdout)}`);

  // No session bus address to be found (none in the environment, none in the runtime folder,
  // no dbus-launch to start one): no guard, so a second instance runs beside the first.
  const busless = { ...home.env, PATH: path.join(home.root, 'no-programs') };
  delete busless.DBUS_SESSION_BUS_ADDRESS;
  const one = start(binary, [], busless);
  cleanup(() => stop(one));
  await waitFor('the first unguarded window', async () => {
    if (one.done) fail(`the first unguarded instance ended: ${one.stderr}`);
    return (await visibleWindows()).length === 1 ? true : undefined;
  });
  const two = start(binary, [], busless);
  cleanup(() => stop(two));
  await waitFor('the second unguarded window', async () => {
    if (two.done) fail(`the second unguarded instance ended with ${two.child.exitCode}: ${two.stderr}`);
    return (await visibleWindows()).length === 2 ? true : undefined;
  });
});
