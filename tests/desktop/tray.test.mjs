// The tray icon of the real program, seen through a stand-in tray host on the session bus:
// its id, tooltip, image and menu (Open, Upload now, the check item Pause uploads, a
// separator, Quit), "Open" showing the window, "Pause uploads" switching the setting through
// the worker while its mark changes only with the worker's status (not while the worker waits
// on a site that does not answer), and "Quit" ending the program with 0.
//   node tray.test.mjs <dedirizer> <tray_host>
import fs from 'node:fs';
import path from 'node:path';
import { PRODUCT, check, fail, main, run, start, stop, tempHome, visibleWindows, waitFor, webServer } from './lib.mjs';

const [binary, trayHost] = process.argv.slice(2);

function gdbusCall(dest, object, method, ...args) {
  return run('gdbus', ['call', '--session', '--dest', dest, '--object-path', object, '--method', method, '--', ...args]);
}

await main(async (cleanup) => {
  const home = tempHome();
  cleanup(() => fs.rmSync(home.root, { recursive: true, force: true }));
  const host = start(trayHost, [], home.env);
  cleanup(() => stop(host));
  await waitFor('the tray host', () => host.stdout.includes('ready') || (host.done && fail(host.stderr)));

  // A site that holds every request until the test lets it go: the worker's first step, the
  // registration, keeps it busy until then.
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  const site = await webServer(() => released.then(() => ({ status: 503, body: '' })));
  cleanup(() => site.close());
  cleanup(() => release());

  const qnHome = path.join(home.root, 'qn');
  const app = start(binary, ['--autostart'], { ...home.env, QN_HOME: qnHome, QN_SITE: site.url });
  cleanup(() => stop(app));
  const [, bus, object] = await waitFor('the tray icon to register', () => host.stdout.match(/item (\S+) (\S+)/));

  const props = (await gdbusCall(bus, object, 'org.freedesktop.DBus.Properties.GetAll', 'org.kde.StatusNotifierItem')).stdout;
  check(props.includes("'Id': <'main'>"), `tray id: ${props}`);
  check(props.includes(`'Title': <'${PRODUCT}'>`), `tray tooltip: ${props}`);
  const iconName = props.match(/'IconName': <'([^']*)'>/)?.[1];
  const iconDir = props.match(/'IconThemePath': <'([^']*)'>/)?.[1];
  check(iconName && iconDir, `tray image: ${props}`);
  const size = await run('identify', ['-format', '%wx%h', path.join(iconDir, `${iconName}.png`)]);
  check(size.stdout === '32x32', `tray image is ${size.stdout} ${size.stderr}`);

  const menuPath = props.match(/'Menu': <objectpath '([^']*)'>/)?.[1];
  const layout = (await gdbusCall(bus, menuPath, 'com.canonical.dbusmenu.GetLayout', '0', '-1', '[]')).stdout;
  const items = [...layout.matchAll(/<\((\d+), \{([^}]*)\}/g)].map(([, id, body]) => ({
    id,
    label: body.match(/'label': <'([^']*)'>/)?.[1] ?? null,
    type: body.match(/'type': <'([^']*)'>/)?.[1] ?? 'standard',
    toggle: body.match(/'toggle-type': <'([^']*)'>/)?.[1] ?? null,
    state: body.match(/'toggle-state': <(\d+)>/)?.[1] ?? null,
  }));
  const shown = items.map((i) => (i.type === 'separator' ? '---' : i.label + (i.toggle ? ` [${i.toggle} ${i.state}]` : '')));
  check(JSON.stringify(shown) === JSON.stringify(['Open', 'Upload now', 'Pause uploads [checkmark 0]', '---', 'Quit']),
        `tray menu: ${JSON.stringify(shown)}`);
  const choose = (label) => gdbusCall(bus, menuPath, 'com.canonical.dbusmenu.Event',
                                      items.find((i) => i.label === label).id, 'clicked', '<0>', '0');

  const paused = () => {
    try { return JSON.parse(fs.readFileSync(path.join(qnHome, 'config.json'), 'utf8')).paused; } catch { return undefined; }
  };
  const mark = async () => {
    const now = (await gdbusCall(bus, menuPath, 'com.canonical.dbusmenu.GetLayout', '0', '-1', '[]')).stdout;
    const pause = [...now.matchAll(/<\((\d+), \{([^}]*)\}/g)].find(([, , body]) => body.includes("'label': <'Pause uploads'>"));
    return pause?.[2].match(/'toggle-state': <(\d+)>/)?.[1];
  };

  // "Pause uploads" while the worker waits on the site: the choice is posted, and the mark
  // stays as the last status set it. "Open" is chosen after it, so once the window shows, the
  // menu has handled the pause choice too.
  await waitFor('the worker to ask the site', () => site.requests.length > 0);
  check((await visibleWindows()).length === 0, 'a window is shown although started with --autostart');
  await choose('Pause uploads');
  await choose('Open');
  await waitFor('"Open" to show the window', async () => ((await visibleWindows()).length === 1 ? true : undefined), 10000);
  const markWhileBusy = await mark();
  check(markWhileBusy === '0', `the pause mark is ${markWhileBusy} after a choice that no status followed`);
  check(!paused(), 'uploads were paused while the worker was busy');

  // Once the site answers, the worker takes the posted message, saves the setting, and its
  // status sets the mark; the next choice switches back the same way.
  release();
  await waitFor('uploads to be paused', () => paused() === true, 15000);
  await waitFor('the check mark', async () => ((await mark()) === '1' ? true : undefined), 15000);
  await choose('Pause uploads');
  await waitFor('uploads to go on again', () => paused() === false, 15000);
  await waitFor('the check mark to go', async () => ((await mark()) === '0' ? true : undefined), 15000);

  await choose('Quit');
  const ended = await Promise.race([app.exited, new Promise((r) => setTimeout(() => r(null), 10000))]);
  check(ended !== null, '"Quit" did not end the program');
  check(ended.code === 0, `"Quit" ended the program with ${ended.code} ${ended.signal ?? ''}`);
});
