// Times on the page ("Last upload" and the item-cache hint) against a clock that stands still.
'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { useSite, status } = require('./support/harness');

// 2024-03-05 12:00:00.000 UTC; the page's clock stands still here.
const NOW = 1709640000;

let view;
useSite(async (site) => {
  view = await site.open({
    answers: { get_status: { ok: status() } },
    clock: NOW * 1000,
  });
});

// The text the page's locale (en-US, UTC) gives a moment, as the date branch must show it.
const localDate = (t) => view.page.evaluate((s) => new Date(s * 1000).toLocaleString(), t);

test('the last upload time', async (t) => {
  const cases = [
    { name: 'null', last_upload: null, text: 'never' },
    { name: 'zero', last_upload: 0, text: 'never' },
    { name: 'now', last_upload: NOW, text: 'just now' },
    { name: '59 s ago', last_upload: NOW - 59, text: 'just now' },
    { name: '59.5 s ago rounds up to a minute', last_upload: NOW - 59.5, text: '1 min ago' },
    { name: '60 s ago', last_upload: NOW - 60, text: '1 min ago' },
    { name: '89 s ago', last_upload: NOW - 89, text: '1 min ago' },
    { name: '90 s ago', last_upload: NOW - 90, text: '2 min ago' },
    { name: '3,590 s ago', last_upload: NOW - 3590, text: '60 min ago' },
    { name: '3,600 s ago', last_upload: NOW - 3600, text: '1 h ago' },
    { name: '5,399 s ago', last_upload: NOW - 5399, text: '1 h ago' },
    { name: '5,400 s ago', last_upload: NOW - 5400, text: '2 h ago' },
    { name: '84,600 s ago', last_upload: NOW - 84600, text: '24 h ago' },
    { name: '86,399 s ago', last_upload: NOW - 86399, text: '24 h ago' },
    { name: 'a day ago', last_upload: NOW - 86400, date: true },
    { name: 'a year ago', last_upload: NOW - 366 * 86400, date: true },
    { name: 'in the future', last_upload: NOW + 5000, text: 'just now' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await view.emit(status({ last_upload: c.last_upload }));
      const shown = await view.text('last-upload');
      if (c.date) {
        assert.equal(shown, await localDate(c.last_upload));
        assert.doesNotMatch(shown, /ago|never|now/);
        assert.match(shown, /\d{4}/, 'the date carries the year');
      } else {
        assert.equal(shown, c.text);
      }
    });
  }
});

test('the item-cache hint', async (t) => {
  const cases = [
    { name: 'sending, sent 2 min ago', send_hotfix: true, hotfix_last: NOW - 120, text: 'Last sent 2 min ago.' },
    { name: 'sending, sent just now', send_hotfix: true, hotfix_last: NOW - 10, text: 'Last sent just now.' },
    { name: 'sent but sending off', send_hotfix: false, hotfix_last: NOW - 120, text: '' },
    { name: 'sending, never sent', send_hotfix: true, hotfix_last: null, text: '' },
    { name: 'sending, zero time', send_hotfix: true, hotfix_last: 0, text: '' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await view.emit(status({ send_hotfix: c.send_hotfix, hotfix_last: c.hotfix_last }));
      assert.deepEqual(
        [await view.text('hotfix-message'), await view.shown('hotfix-message')],
        [c.text, c.text !== '']);
    });
  }
});

test('the page reported no script error and no refused resource', async () => {
  assert.deepEqual(await view.problems(), []);
});
