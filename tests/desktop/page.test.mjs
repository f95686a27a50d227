// The page inside the real window, driven through WebKitWebDriver: it is the program's own
// page, its bridge refuses calls without the key and names that are no command, open_site
// starts the default browser without waiting for it, and every navigation, new window or
// frame that leads away from the program's page is refused.
//   node page.test.mjs <dedirizer> <close_window>
import fs from 'node:fs';
import path from 'node:path';
import { check, main, run, tempHome, visibleWindows, waitFor, webDriverSession, webServer } from './lib.mjs';

const [binary, closeWindow] = process.argv.slice(2);

await main(async (cleanup) => {
  const home = tempHome();
  cleanup(() => fs.rmSync(home.root, { recursive: true, force: true }));
  const foreign = await webServer(() => ({ status: 200, headers: { 'Content-Type': 'text/html' }, body: '<p>foreign</p>' }));
  cleanup(() => foreign.close());

  // A stand-in for the user's browser, made the default for web addresses: it records what it
  // was asked to open, then runs until the test lets it go, so an answer that comes before the
  // release did not wait for the browser (it also ends once the test's folder is gone).
  const browser = path.join(home.root, 'browser.sh');
  const opened = path.join(home.root, 'opened.txt');
  const release = path.join(home.root, 'release');
  fs.writeFileSync(browser, `#!/bin/sh\nprintf '%s\\n' "$@" > '${opened}.tmp' && mv '${opened}.tmp' '${opened}'\n` +
                            `while [ ! -e '${release}' ] && [ -d '${home.root}' ]; do sleep 0.1; done\n`, { mode: 0o755 });
  cleanup(() => fs.writeFileSync(release, ''));
  fs.mkdirSync(path.join(home.data, 'applications'), { recursive: true });
  fs.writeFileSync(path.join(home.data, 'applications', 'test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${browser} %u\n` +
    'MimeType=x-scheme-handler/http;x-scheme-handler/https;\n');
  fs.writeFileSync(path.join(home.config, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=test-browser.desktop\nx-scheme-handler/https=test-browser.desktop\n');

  const page = await webDriverSession(binary, [], { ...home.env, QN_TEST_WEBDRIVER: '1' });
  cleanup(() => page.close());

  const start = await waitFor('the page to load', async () => {
    const state = await page.execute('return [document.readyState, document.URL, typeof window.__QN__];');
    return state[0] === 'complete' ? state : undefined;
  });
  check(start[1] === 'dedirizer://app/index.html', `the window shows ${start[1]}`);
  check(start[2] === 'object', 'the page has no bridge');

  const call = (script) => page.executeAsync(`
    const done = arguments[arguments.length - 1];
    (${script}).then((value) => done({ value }), (error) => done({ rejected: String(error && error.message || error) }));`);

  // A call that does not carry the key, posted straight to the message handler, is refused.
  const bare = await call(`window.webkit.messageHandlers.__QN__.postMessage({ cmd: 'get_status', args: {} })`);
  check(bare.rejected && bare.rejected.includes('call refused'), `a call without the key got ${JSON.stringify(bare)}`);
  const guessed = await call(`window.webkit.messageHandlers.__QN__.postMessage({ key: '00000000000000000000000000000000', cmd: 'get_status' })`);
  check(guessed.rejected && guessed.rejected.includes('call refused'), `a call with a wrong key got ${JSON.stringify(guessed)}`);

  // A name that is none of the program's commands is answered by the shell.
  const unknown = await call(`window.__QN__.core.invoke('quit')`);
  check(unknown.rejected === 'unknown command quit', `invoke('quit') got ${JSON.stringify(unknown)}`);

  // The program's commands answer through the bridge.
  const status = await call(`window.__QN__.core.invoke('get_status')`);
  check(status.value && 'version' in status.value && 'autostart' in status.value,
        `get_status answered ${JSON.stringify(status)}`);
  const badKey = await call(`window.__QN__.core.invoke('set_setting', { key: 'Paused', value: true })`);
  check(badKey.rejected === 'unknown setting Paused', `set_setting Paused got ${JSON.stringify(badKey)}`);

  // open_site hands the site's addon page to the default browser and answers without waiting
  // for it to end.
  await waitFor('a status with the site', async () => {
    const s = await call(`window.__QN__.core.invoke('get_status')`);
    return s.value && s.value.site === 'http://127.0.0.1:9' ? true : undefined;
  });
  const site = await call(`window.__QN__.core.invoke('open_site')`);
  check('value' in site && site.value === null, `open_site got ${JSON.stringify(site)}`);
  const asked = await waitFor('the browser to start', () => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8'));
  check(asked === 'http://127.0.0.1:9/addon?ref=companion\n', `the browser was asked to open ${JSON.stringify(asked)}`);

  // The autostart setting writes the entry that starts this executable, and removes it.
  const entry = path.join(home.config, 'autostart', 'com.vorazida.dedirizer.desktop');
  const on = await call(`window.__QN__.core.invoke('set_setting', { key: 'autostart', value: true })`);
  check('value' in on && on.value === null, `set_setting autostart true got ${JSON.stringify(on)}`);
  const text = fs.readFileSync(entry, 'utf8');
  check(text.includes(`Exec="${fs.realpathSync(binary)}" --autostart`), `autostart entry:\n${text}`);
  const off = await call(`window.__QN__.core.invoke('set_setting', { key: 'autostart', value: false })`);
  check('value' in off && !fs.existsSync(entry), `set_setting autostart false got ${JSON.stringify(off)}`);

  // The folder chooser does not hold up the window: while it is open the page's calls are
  // answered; closed without a pick, it answers false.
  await page.execute(`window.__picked = 'waiting';
    window.__QN__.core.invoke('pick_folder').then((v) => { window.__picked = v; }, (e) => { window.__picked = 'error ' + e; });
    return true;`);
  const [dialog] = await waitFor('the folder chooser', async () => {
    const ids = await visibleWindows('Pick the World of Warcraft folder');
    return ids.length > 0 ? ids : undefined;
  });
  const during = await call(`window.__QN__.core.invoke('debug_log')`);
  check('value' in during, `a call while the chooser is open got ${JSON.stringify(during)}`);
  check(await page.execute('return window.__picked;') === 'waiting', 'pick_folder answered before the chooser closed');
  await run(closeWindow, [dialog]);
  const picked = await waitFor('pick_folder to answer', async () => {
    const v = await page.execute('return window.__picked;');
    return v === 'waiting' ? undefined : { v };
  });
  check(picked.v === false, `a closed chooser answered ${JSON.stringify(picked.v)}`);

  // Navigations away, new windows and frames: none reaches the foreign server. The last step
  // is an allowed navigation of the page to itself; once it is done the others were decided.
  await page.execute(`
    const url = arguments[0];
    window.open(url + '/window', '_blank');
    const frame = document.createElement('iframe');
    frame.src = url + '/frame';
    document.body.appendChild(frame);
    setTimeout(() => { location.href = url + '/away'; }, 0);
    setTimeout(() => { location.href = 'dedirizer://app/index.html?after'; }, 200);
    return true;`, [foreign.url]);
  await waitFor('the page to reload itself', async () => {
    const url = await page.execute('return document.URL;');
    return url === 'dedirizer://app/index.html?after' ? true : undefined;
  });
  check(foreign.requests.length === 0,
        `the foreign server was reached: ${foreign.requests.map((r) => r.url).join(', ')}`);
});
