// What the page calls, when, and what it does with the answers: the load sequence, the
// 30-second refresh, every control, failures, and answers and events arriving in any order.
'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { useSite, status, flavor } = require('./support/harness');

const site = useSite();

const TWO_FLAVORS = [flavor('_retail_', { selected: true }), flavor('_classic_')];

async function open(options = {}) {
  const answers = { get_status: { ok: status({ flavors: TWO_FLAVORS }) }, ...options.answers };
  return site.open({ ...options, answers });
}

async function finish(view) {
  assert.deepEqual(await view.problems(), []);
  await view.close();
}

const commands = (calls) => calls.map((c) => c.command);

test('the load sequence asks for the log, subscribes to status and refreshes', async () => {
  const view = await open();
  const calls = await view.calls();
  assert.deepEqual(calls, [
    { command: 'debug_log', args: null, hasArgs: false },
    { command: 'get_status', args: null, hasArgs: false },
  ]);
  assert.deepEqual(await view.listens(), ['status']);
  assert.equal(await view.text('game-dir'), 'Not found: pick the World of Warcraft folder below');
  await finish(view);
});

test('before any status the page shows its initial texts', async () => {
  const view = await open({ answers: { get_status: { hold: true } } });
  const texts = {};
  for (const id of ['game-dir', 'addon', 'pack', 'queued', 'last-upload', 'version', 'hotfix-message']) {
    texts[id] = await view.text(id);
  }
  assert.deepEqual(texts, {
    'game-dir': 'Looking…', addon: '–', pack: '–', queued: '–', 'last-upload': '–',
    version: '', 'hotfix-message': '',
  });
  const hidden = ['busy', 'update', 'flavor-label', 'flavor-row', 'message', 'errors', 'totals',
    'install-id-row', 'log-section', 'hotfix-message'];
  for (const id of hidden) assert.equal(await view.shown(id), false, id);
  for (const id of ['totals-none', 'upload', 'pick', 'find', 'site']) {
    assert.equal(await view.shown(id), true, id);
  }
  await finish(view);
});

test('get_status runs again every 30,000 ms', async () => {
  const start = Date.UTC(2024, 0, 1);
  const view = await open({ timers: start });
  const count = async () => commands(await view.calls()).filter((c) => c === 'get_status').length;
  assert.equal(await count(), 1);
  await view.page.clock.runFor(29999);
  assert.equal(await count(), 1);
  await view.page.clock.runFor(1);
  assert.equal(await count(), 2);
  await view.page.clock.runFor(60000);
  assert.equal(await count(), 4);
  await finish(view);
});

test('each control calls its command and then refreshes', async (t) => {
  const cases = [
    { name: 'Upload now', act: (p) => p.click('#upload'), command: 'upload_now', args: null },
    { name: 'Change game folder', act: (p) => p.click('#pick'), command: 'pick_folder', args: null, answer: true },
    { name: 'Change game folder, cancelled', act: (p) => p.click('#pick'), command: 'pick_folder', args: null, answer: false },
    { name: 'Find it again', act: (p) => p.click('#find'), command: 'find_folder', args: null },
    { name: 'game version', act: (p) => p.selectOption('#flavor', '_classic_'), command: 'set_flavor', args: { name: '_classic_' } },
    { name: 'autostart on', act: (p) => p.click('#autostart'), command: 'set_setting', args: { key: 'autostart', value: true } },
    { name: 'paused on', act: (p) => p.click('#paused'), command: 'set_setting', args: { key: 'paused', value: true } },
    { name: 'auctionator on', act: (p) => p.click('#auctionator'), command: 'set_setting', args: { key: 'auctionator', value: true } },
    { name: 'item cache on', act: (p) => p.click('#send_hotfix'), command: 'set_setting', args: { key: 'send_hotfix', value: true } },
    { name: 'item cache by its text', act: (p) => p.click('text=Send the game\'s item cache'), command: 'set_setting', args: { key: 'send_hotfix', value: true } },
    {
      name: 'paused off', fields: { paused: true }, act: (p) => p.click('#paused'),
      command: 'set_setting', args: { key: 'paused', value: false },
    },
    { name: 'site link', act: (p) => p.click('#site'), command: 'open_site', args: null },
    {
      name: 'Download', fields: { update: { version: '0.3.0', url: 'https://dl/0.3.0' } },
      act: (p) => p.click('#update-get'), command: 'open_update', args: null,
    },
  ];
  // One page for the whole table: each row renders its own status first, so rows do not
  // depend on each other, and only the calls that the row's action made are compared.
  const view = await open();
  for (const c of cases) {
    await t.test(c.name, async () => {
      await view.answer(c.command, { ok: c.answer ?? null });
      await view.emit(status({ flavors: TWO_FLAVORS, ...c.fields }));
      const before = (await view.calls()).length;
      await c.act(view.page);
      await view.settled();
      const calls = (await view.calls()).slice(before);
      assert.deepEqual(calls, [
        { command: c.command, args: c.args, hasArgs: c.args !== null },
        { command: 'get_status', args: null, hasArgs: false },
      ]);
      assert.equal(new URL(view.page.url()).pathname, '/index.html');
      assert.equal(new URL(view.page.url()).hash, '', 'the link does not navigate');
      assert.deepEqual(view.alerts, []);
    });
  }
  await finish(view);
});

test('a failed command shows its error and refreshes nothing', async (t) => {
  const cases = [
    {
      name: 'autostart entry cannot be written',
      command: 'set_setting', error: 'Could not write the autostart entry: Permission denied (os error 13)',
      act: (p) => p.click('#autostart'), check: ['autostart', true],
    },
    {
      name: 'unknown setting', command: 'set_setting', error: 'unknown setting paused',
      act: (p) => p.click('#paused'), check: ['paused', true],
    },
    {
      name: 'unticking keeps it unticked', fields: { auctionator: true }, command: 'set_setting',
      error: 'refused', act: (p) => p.click('#auctionator'), check: ['auctionator', false],
    },
    {
      name: 'no update', fields: { update: { version: '9', url: 'https://dl/9' } }, command: 'open_update',
      error: 'no update', act: (p) => p.click('#update-get'),
    },
    { name: 'folder is no local path', command: 'pick_folder', error: 'URL is not a valid path', act: (p) => p.click('#pick') },
    { name: 'the shell refuses the call', command: 'upload_now', error: 'command upload_now not allowed', act: (p) => p.click('#upload') },
    { name: 'no browser to open the site', command: 'open_site', error: 'no URL opener', act: (p) => p.click('#site') },
  ];
  const view = await open();
  for (const c of cases) {
    await t.test(c.name, async () => {
      await view.answer(c.command, { error: c.error });
      await view.emit(status({ flavors: TWO_FLAVORS, ...c.fields }));
      const before = (await view.calls()).length;
      view.alerts.length = 0;
      const alerted = view.nextAlert();
      await c.act(view.page);
      await alerted;
      await view.settled();
      assert.deepEqual(view.alerts, [{ type: 'alert', message: c.error }]);
      assert.deepEqual(commands((await view.calls()).slice(before)), [c.command], 'no refresh after a failure');
      if (c.check) {
        const [id, state] = c.check;
        assert.equal(await view.page.isChecked('#' + id), state, 'the checkbox keeps the clicked state');
        // The next status shows the program's real state again.
        await view.emit(status({ flavors: TWO_FLAVORS, ...c.fields }));
        assert.equal(await view.page.isChecked('#' + id), !state);
      }
      await view.answer(c.command, { ok: null });
    });
  }
  await finish(view);
});

test('a second click calls again while the first call is still running', async () => {
  const view = await open({ answers: { upload_now: { hold: true } } });
  await view.page.click('#upload');
  await view.page.click('#upload');
  assert.deepEqual(commands((await view.calls()).slice(2)), ['upload_now', 'upload_now']);
  await view.settle('upload_now', { ok: null });
  await view.settled();
  assert.deepEqual(commands((await view.calls()).slice(2)), ['upload_now', 'upload_now', 'get_status']);
  await finish(view);
});

test('a failed get_status keeps what the page shows', async () => {
  const view = await open({ answers: { get_status: { ok: status({ queued: 4, game_dir: '/g' }) } } });
  assert.equal(await view.text('queued'), '4 sessions');
  await view.answer('get_status', { error: 'gone' });
  await view.page.click('#find');
  await view.settled();
  assert.equal(await view.text('queued'), '4 sessions');
  assert.equal(await view.text('game-dir'), '/g');
  assert.deepEqual(view.alerts, [], 'a failed refresh is no alert');
  await view.emit(status({ queued: 5 }));
  assert.equal(await view.text('queued'), '5 sessions');
  await finish(view);
});

// Every record the program keeps for get_status is also sent as an event, after it is kept. So
// an answer that comes after the event it was asked before may be older than that event: it is
// dropped. Such is the answer to the refresh after a choice, read before the worker kept the
// choice, behind the event that carries it. An answer to a call made after the event is shown.
test('the newest record is what the page shows, whatever arrives last', async (t) => {
  const older = status({ queued: 1, busy: 'Sending', game_dir: '/old', flavors: TWO_FLAVORS });
  const newer = status({ queued: 0, busy: null, game_dir: '/new',
    flavors: [flavor('_retail_'), flavor('_classic_', { selected: true })] });
  // Each row starts with the load's get_status unanswered.
  const cases = [
    {
      name: 'an event after the answer',
      steps: [(v) => v.settle('get_status', { ok: newer }), (v) => v.emit(older)],
      shown: older,
    },
    {
      name: 'an event overtaking the answer',
      steps: [(v) => v.emit(newer), (v) => v.settle('get_status', { ok: older })],
      shown: newer,
    },
    {
      name: 'the answer to a refresh asked after the event',
      steps: [
        (v) => v.emit(older),
        (v) => v.settle('get_status', { ok: status() }),
        // The site link answers at once and refreshes: a get_status asked after the event.
        (v) => v.page.click('#site'),
        (v) => v.settle('get_status', { ok: newer }),
      ],
      shown: newer,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const view = await open({ answers: { get_status: { hold: true } } });
      for (const step of c.steps) {
        await step(view);
        await view.settled();
      }
      assert.equal(await view.text('game-dir'), c.shown.game_dir);
      assert.equal(await view.text('queued'), c.shown.queued === 1 ? '1 session' : '0 sessions');
      assert.equal(await view.page.isDisabled('#upload'), c.shown.busy !== null);
      assert.equal(await view.page.locator('#flavor').inputValue(),
        c.shown.flavors.find((f) => f.selected).name);
      await finish(view);
    });
  }
});

async function logState(view) {
  return view.page.evaluate(() => {
    const panel = document.getElementById('log');
    return {
      shown: document.getElementById('log-section').checkVisibility(),
      lines: panel.textContent === '' ? [] : panel.textContent.replace(/\n$/, '').split('\n'),
    };
  });
}

test('the log panel follows the answer of debug_log', async (t) => {
  const cases = [
    { name: 'null keeps it hidden', answer: { ok: null }, shown: false, lines: [], listens: ['status'] },
    { name: 'a failure keeps it hidden', answer: { error: 'no log' }, shown: false, lines: [], listens: ['status'] },
    { name: 'an object keeps it hidden', answer: { ok: { lines: [] } }, shown: false, lines: [], listens: ['status'] },
    { name: 'a list shows it', answer: { ok: ['one', 'two'] }, shown: true, lines: ['one', 'two'], listens: ['status', 'log'] },
    { name: 'an empty list shows it', answer: { ok: [] }, shown: true, lines: [], listens: ['status', 'log'] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const view = await open({ answers: { debug_log: c.answer } });
      assert.deepEqual(await logState(view), { shown: c.shown, lines: c.lines });
      assert.deepEqual((await view.listens()).sort(), [...c.listens].sort());
      assert.deepEqual(view.alerts, []);
      await finish(view);
    });
  }
});

test('the log panel keeps the last 1,000 lines and can be cleared', async () => {
  const view = await open({ answers: { debug_log: { ok: ['first'] } } });
  await view.page.evaluate(() => {
    for (let i = 1; i <= 1004; i += 1) window.__stub.emit('log', 'line ' + i);
  });
  const { lines } = await logState(view);
  assert.equal(lines.length, 1000);
  assert.equal(lines[0], 'line 5');
  assert.equal(lines[999], 'line 1004');
  const atEnd = await view.page.locator('#log').evaluate((p) => p.scrollTop + p.clientHeight >= p.scrollHeight - 4);
  assert.equal(atEnd, true, 'the panel follows new lines while at its end');

  // Scrolled up, a new line leaves the scroll position alone.
  await view.page.locator('#log').evaluate((p) => { p.scrollTop = 0; });
  await view.emit('line 1005', 'log');
  assert.equal(await view.page.locator('#log').evaluate((p) => p.scrollTop), 0);

  await site.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: site.server.url });
  await view.page.click('#log-copy');
  const copied = await view.page.evaluate(() => navigator.clipboard.readText());
  assert.equal(copied, await view.page.locator('#log').evaluate((p) => p.textContent));
  assert.match(copied, /^line 6\nline 7\n[^]*line 1005\n$/);

  await view.page.click('#log-clear');
  assert.deepEqual(await logState(view), { shown: true, lines: [] });
  await finish(view);
});
