// How the page renders Status records: each table row renders one record on the same page,
// so every row also checks that a render replaces all that the previous one showed.
'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { useSite, status, flavor } = require('./support/harness');

let view;
useSite(async (site) => {
  view = await site.open({ answers: { get_status: { ok: status() } } });
});

async function flavorState() {
  return view.page.evaluate(() => {
    const select = document.getElementById('flavor');
    return {
      labelShown: document.getElementById('flavor-label').checkVisibility(),
      rowShown: document.getElementById('flavor-row').checkVisibility(),
      options: [...select.options].map((o) => [o.value, o.textContent]),
      chosen: select.value,
    };
  });
}

test('the game version row appears only with more than one flavor', async (t) => {
  const cases = [
    { name: 'no flavor', flavors: [], labelShown: false, rowShown: false, options: [], chosen: '' },
    {
      name: 'one flavor: hidden, though the selector holds it',
      flavors: [flavor('_retail_', { selected: true })],
      labelShown: false, rowShown: false, options: [['_retail_', '_retail_']], chosen: '_retail_',
    },
    {
      name: 'two flavors: shown with both, the selected one chosen',
      flavors: [flavor('_retail_', { preferred: true }),
        flavor('_classic_era_', { selected: true, addon_installed: false })],
      labelShown: true, rowShown: true,
      options: [['_retail_', '_retail_ (Vorazida)'], ['_classic_era_', '_classic_era_ – no addon']],
      chosen: '_classic_era_',
    },
    {
      name: 'preferred without the addon names both',
      flavors: [flavor('_retail_'), flavor('_beta_', { preferred: true, addon_installed: false, selected: true })],
      labelShown: true, rowShown: true,
      options: [['_retail_', '_retail_'], ['_beta_', '_beta_ (Vorazida) – no addon']],
      chosen: '_beta_',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await view.emit(status({ flavors: c.flavors }));
      const { name, flavors, ...expected } = c;
      assert.deepEqual(await flavorState(), expected);
    });
  }
});

test('the waiting count, paused and the retry time', async (t) => {
  const cases = [
    { queued: 0, text: '0 sessions' },
    { queued: 1, text: '1 session' },
    { queued: 2, text: '2 sessions' },
    { queued: 3, paused: true, text: '3 sessions (paused)' },
    { queued: 3, paused: true, retry_in: 120, text: '3 sessions (paused)' },
    { queued: 1, retry_in: 0, text: '1 session (trying again in 0 min)' },
    { queued: 2, retry_in: 1, text: '2 sessions (trying again in 1 min)' },
    { queued: 2, retry_in: 60, text: '2 sessions (trying again in 1 min)' },
    { queued: 2, retry_in: 61, text: '2 sessions (trying again in 2 min)' },
    { queued: 2, retry_in: 3600, text: '2 sessions (trying again in 60 min)' },
    { queued: 12345, text: '12345 sessions' },
  ];
  for (const c of cases) {
    await t.test(JSON.stringify(c), async () => {
      await view.emit(status({ queued: c.queued, paused: c.paused === true, retry_in: c.retry_in ?? null }));
      assert.equal(await view.text('queued'), c.text);
    });
  }
});

test('the addon and addon data lines', async (t) => {
  const one = [flavor('_retail_', { selected: true })];
  const cases = [
    { name: 'no flavors', fields: {}, addon: '–', pack: '–' },
    { name: 'flavors, no addon', fields: { flavors: one }, addon: 'Not installed', pack: '–' },
    {
      name: 'no addon but a pack version', fields: { flavors: one, pack_version: '12' },
      addon: 'Not installed', pack: '12',
    },
    {
      name: 'installed with versions',
      fields: { flavors: one, addon_installed: true, addon_version: '2.3.1', pack_version: '41' },
      addon: 'Installed (2.3.1)', pack: '41',
    },
    {
      name: 'installed, versions unknown',
      fields: { flavors: one, addon_installed: true, addon_version: null, pack_version: null },
      addon: 'Installed', pack: 'none yet',
    },
    {
      name: 'installed, versions empty',
      fields: { flavors: one, addon_installed: true, addon_version: '', pack_version: '' },
      addon: 'Installed', pack: 'none yet',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await view.emit(status(c.fields));
      assert.deepEqual([await view.text('addon'), await view.text('pack')], [c.addon, c.pack]);
    });
  }
});

test('the game folder line', async (t) => {
  const cases = [
    { game_dir: '/home/me/Games/World of Warcraft', text: '/home/me/Games/World of Warcraft' },
    { game_dir: null, text: 'Not found: pick the World of Warcraft folder below' },
    { game_dir: '', text: 'Not found: pick the World of Warcraft folder below' },
    { game_dir: '<b>not markup</b>', text: '<b>not markup</b>' },
  ];
  for (const c of cases) {
    await t.test(String(c.game_dir), async () => {
      await view.emit(status({ game_dir: c.game_dir }));
      assert.equal(await view.text('game-dir'), c.text);
    });
  }
});

async function totalsState() {
  return view.page.evaluate(() => ({
    none: document.getElementById('totals-none').checkVisibility(),
    table: document.getElementById('totals').checkVisibility(),
    rows: [...document.querySelectorAll('#totals tbody tr')].map((r) =>
      [...r.cells].map((c) => c.textContent)),
  }));
}

test('the totals table', async (t) => {
  const cases = [
    { name: 'empty totals', totals: {}, last: {}, none: true, rows: [] },
    { name: 'every kind zero', totals: { loot: 0, kills: 0, auctionator: 0 }, last: { loot: 3 }, none: true, rows: [] },
    { name: 'only unknown kinds', totals: { mounts: 9, Loot: 4 }, last: {}, none: true, rows: [] },
    {
      name: 'kinds in their order, missing last counts as 0, locale grouping',
      totals: { tooltips: 7, loot: 12345, auctionator: 1000000, kills: 0, zzz: 5, quests: 2 },
      last: { loot: 1200, quests: 2 },
      none: false,
      rows: [
        ['Loot sources', '1,200', '12,345'],
        ['Quests', '2', '2'],
        ['Tooltips', '0', '7'],
        ['Auctionator items', '0', '1,000,000'],
      ],
    },
    {
      name: 'every kind labelled',
      totals: { loot: 1, kills: 2, npcs: 3, vendors: 4, trainers: 5, quests: 6, givers: 7,
        auctions: 8, tooltips: 9, character: 10, auctionator: 11 },
      last: { kills: 1 },
      none: false,
      rows: [
        ['Loot sources', '0', '1'], ['Boss kills', '1', '2'], ['Creatures', '0', '3'],
        ['Vendors', '0', '4'], ['Trainers', '0', '5'], ['Quests', '0', '6'],
        ['Quest givers', '0', '7'], ['Auction prices', '0', '8'], ['Tooltips', '0', '9'],
        ['Character records', '0', '10'], ['Auctionator items', '0', '11'],
      ],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await view.emit(status({ totals: c.totals, last_counts: c.last }));
      assert.deepEqual(await totalsState(), { none: c.none, table: !c.none, rows: c.rows });
    });
  }
});

test('the busy text disables exactly the three buttons', async (t) => {
  const controls = ['upload', 'pick', 'find', 'autostart', 'paused', 'auctionator', 'send_hotfix',
    'flavor', 'update-get', 'log-copy', 'log-clear'];
  const disabled = () => view.page.evaluate((ids) =>
    ids.filter((id) => document.getElementById(id).disabled), controls);
  const cases = [
    { busy: 'Reading', shown: true, text: 'Reading…', disabled: ['upload', 'pick', 'find'] },
    { busy: 'Checking the item cache', shown: true, text: 'Checking the item cache…', disabled: ['upload', 'pick', 'find'] },
    { busy: null, shown: false, text: '', disabled: [] },
    { busy: '', shown: false, text: '', disabled: [] },
  ];
  for (const c of cases) {
    await t.test(String(c.busy), async () => {
      await view.emit(status({ busy: c.busy, update: { version: '0.3.0', url: 'https://x/' },
        flavors: [flavor('a'), flavor('b')] }));
      assert.deepEqual(
        [await view.shown('busy'), await view.text('busy'), await disabled()],
        [c.shown, c.text, c.disabled]);
      const site = await view.page.locator('#site').evaluate((a) => a.getAttribute('href'));
      assert.equal(site, '#', 'the link stays usable');
    });
  }
});

test('the message, the errors and the settings', async (t) => {
  const read = () => view.page.evaluate(() => ({
    message: [document.getElementById('message').checkVisibility(), document.getElementById('message').textContent],
    errors: [document.getElementById('errors').checkVisibility(),
      [...document.querySelectorAll('#errors li')].map((li) => li.textContent)],
    checks: ['autostart', 'paused', 'auctionator', 'send_hotfix'].map((id) => document.getElementById(id).checked),
  }));
  const cases = [
    {
      name: 'message and two errors in order, all settings on',
      fields: { last_message: 'Uploaded 3 sessions.', errors: ['first <i>', 'second'],
        autostart: true, paused: true, auctionator: true, send_hotfix: true },
      expected: { message: [true, 'Uploaded 3 sessions.'], errors: [true, ['first <i>', 'second']], checks: [true, true, true, true] },
    },
    {
      name: 'nothing to say, all settings off',
      fields: { last_message: null, errors: [] },
      expected: { message: [false, ''], errors: [false, []], checks: [false, false, false, false] },
    },
    {
      name: 'empty message, null error list, mixed settings',
      fields: { last_message: '', errors: null, paused: true, send_hotfix: true },
      expected: { message: [false, ''], errors: [false, []], checks: [false, true, false, true] },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await view.emit(status(c.fields));
      assert.deepEqual(await read(), c.expected);
    });
  }
});

test('the install id, the version and the update banner', async (t) => {
  const read = () => view.page.evaluate(() => {
    const get = (id) => document.getElementById(id);
    return {
      install: [get('install-id-row').checkVisibility(), get('install-id').textContent],
      version: get('version').textContent,
      update: [get('update').checkVisibility(), get('update-version').textContent],
    };
  });
  const cases = [
    {
      name: 'registered with an offer',
      fields: { install: 'c0ffee-42', version: '0.2.6', update: { version: '0.3.0-beta', url: 'https://dl/x' } },
      expected: { install: [true, 'c0ffee-42'], version: 'v0.2.6', update: [true, '0.3.0-beta'] },
    },
    {
      name: 'no install id, no offer',
      fields: { install: null, version: '0.2.6', update: null },
      expected: { install: [false, ''], version: 'v0.2.6', update: [false, ''] },
    },
    {
      name: 'empty install id',
      fields: { install: '', version: '' },
      expected: { install: [false, ''], version: 'v', update: [false, ''] },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await view.emit(status(c.fields));
      assert.deepEqual(await read(), c.expected);
    });
  }
  const text = await view.page.locator('#install-id-row').evaluate((e) => e.textContent);
  assert.equal(text, 'Install id: . Send it to us to have your uploads deleted.');
});

// While config.json, state.json or queue.json cannot be read the program holds their defaults,
// which are nobody's: what they would show is not known, and each control that would save over
// them is disabled and says why, on itself and in a hint beside it. Rows run in this order on
// one page, so the last ones show that all of it goes once the records are read.
test('a record that cannot be read leaves what it holds unknown and its controls locked', async (t) => {
  const RECORD_CONTROLS = ['upload', 'pick', 'find', 'flavor', 'paused', 'auctionator', 'send_hotfix'];
  const read = () => view.page.evaluate((ids) => {
    const get = (id) => document.getElementById(id);
    const boxes = ['autostart', 'paused', 'auctionator', 'send_hotfix'];
    return {
      texts: ['game-dir', 'queued', 'last-upload', 'totals-none'].map((id) => get(id).textContent),
      shown: ['totals', 'message', 'status-locked', 'settings-locked', 'flavor-row']
        .filter((id) => get(id).checkVisibility()),
      hotfix: get('hotfix-message').textContent,
      checks: boxes.map((id) => (get(id).indeterminate ? 'unknown' : get(id).checked)),
      disabled: [...ids, 'autostart', 'site', 'update-get'].filter((id) => get(id).disabled),
      // Each disabled control's tooltip and description: the hint beside it.
      reasons: Object.fromEntries(ids.map((id) => {
        const control = get(id);
        const by = control.getAttribute('aria-describedby');
        return [id, [control.title === (by ? get(by).textContent : ''), by]];
      })),
    };
  }, RECORD_CONTROLS);
  const locked = (status, settings) => Object.fromEntries(RECORD_CONTROLS.map((id) =>
    [id, [true, ['upload', 'flavor'].includes(id) ? status : settings]]));
  const free = Object.fromEntries(RECORD_CONTROLS.map((id) => [id, [true, null]]));
  const GAME = '/home/me/Games/World of Warcraft';
  const TWO = [flavor('_retail_'), flavor('_classic_', { selected: true })];
  // What the program holds and sends while a record cannot be read: its defaults.
  const DEFAULTS = { queued: 0, last_upload: null, totals: {}, last_message: null, send_hotfix: true,
    hotfix_last: null, update: { version: '0.3.0', url: 'https://dl/0.3.0' } };
  const KNOWN = { queued: 2, last_upload: 1, totals: { loot: 4 }, last_counts: { loot: 4 },
    last_message: 'Uploaded 1 session.', send_hotfix: true, hotfix_last: 1 };
  const cases = [
    {
      name: 'config.json cannot be read: no settings, no game folder, no history',
      fields: { ...DEFAULTS, settings_unknown: true, history_unknown: true, autostart: true,
        errors: ['/q/config.json: Permission denied (os error 13)'] },
      expected: {
        texts: ['Not known', 'Not known', 'Not known', 'Not known.'],
        shown: ['status-locked', 'settings-locked'], hotfix: '',
        checks: [true, 'unknown', 'unknown', 'unknown'],
        disabled: RECORD_CONTROLS, reasons: locked('status-locked', 'settings-locked'),
      },
    },
    {
      name: 'state.json cannot be read: the settings and the game of config.json, no history',
      fields: { ...DEFAULTS, history_unknown: true, game_dir: GAME, flavors: TWO, paused: true,
        auctionator: false, errors: ['/q/state.json: Is a directory (os error 21)'] },
      expected: {
        texts: [GAME, 'Not known', 'Not known', 'Not known.'],
        shown: ['status-locked', 'settings-locked', 'flavor-row'], hotfix: '',
        checks: [false, true, false, true],
        disabled: RECORD_CONTROLS, reasons: locked('status-locked', 'settings-locked'),
      },
    },
    {
      name: 'read again: everything known, every control free',
      fields: { ...KNOWN, game_dir: GAME, flavors: TWO, paused: true },
      expected: {
        texts: [GAME, '2 sessions (paused)', 'just now', 'Nothing yet.'],
        shown: ['totals', 'message', 'flavor-row'], hotfix: 'Last sent just now.',
        checks: [false, true, false, true], disabled: [], reasons: free,
      },
    },
    {
      name: 'busy: the three buttons wait without a reason of their own',
      fields: { ...KNOWN, game_dir: GAME, busy: 'Sending' },
      expected: {
        texts: [GAME, '2 sessions', 'just now', 'Nothing yet.'],
        shown: ['totals', 'message'], hotfix: 'Last sent just now.',
        checks: [false, false, false, true], disabled: ['upload', 'pick', 'find'], reasons: free,
      },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      // "just now": the times are set to the page's present.
      const now = await view.page.evaluate(() => Math.floor(Date.now() / 1000));
      const fields = { ...c.fields };
      if (fields.last_upload === 1) fields.last_upload = now;
      if (fields.hotfix_last === 1) fields.hotfix_last = now;
      await view.emit(status(fields));
      assert.deepEqual(await read(), c.expected);
    });
  }
});

test('the page reported no script error and no refused resource', async () => {
  assert.deepEqual(await view.problems(), []);
});
