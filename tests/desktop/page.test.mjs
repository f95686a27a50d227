// The page inside the real window, driven through WebKitWebDriver: it is the program's own
// page, its bridge refuses calls without the key and names that are no command, and every
// navigation, new window or frame that leads away from the program's page is refused.
//   node page.test.mjs <dedirizer>
import fs from 'node:fs';
import { check, main, tempHome, waitFor, webDriverSession, webServer } from './lib.mjs';

const [binary] = process.argv.slice(2);

await main(async (cleanup) => {
  const home = tempHome();
  cleanup(() => fs.rmSync(home.root, { recursive: true, force: true }));
  const foreign = await webServer(() => ({ status: 200, headers: { 'Content-Type': 'text/html' }, body: '<p>foreign</p>' }));
  cleanup(() => foreign.close());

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
