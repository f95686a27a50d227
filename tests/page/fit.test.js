// Long texts in the narrow window: every text stays inside its card in both colour schemes, a
// path breaks after a slash, a blank or a hyphen, and a sentence between words, each inside a
// name or word only when that alone is wider than the line.
'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { useSite, status, flavor } = require('./support/harness');

const site = useSite();

const GAME_DIR = '/home/player/Games/' + 'world-of-warcraft-battle-net-installation'.repeat(3) +
  '/drive_c/Program Files (x86)/World of Warcraft';
const ACCOUNT_FILE = GAME_DIR + '/_retail_/WTF/Account/<account>/SavedVariables/VoviredaZazode.lua';
const HOST = 'upload-' + 'eu-west-frankfurt-'.repeat(8) + 'edge.vorazida.com';

// Every text that comes from outside the page, as long as the program may hand it over.
const LONG = status({
  version: '0.2.6',
  game_dir: GAME_DIR,
  flavors: [
    flavor('_retail_', { selected: true, preferred: true }),
    flavor('_' + 'classic_era_ptr_'.repeat(8), { addon_installed: false }),
  ],
  addon_installed: true,
  addon_version: '3.1.0-' + 'alpha.'.repeat(20) + '7',
  pack_version: '2024-03-05T12:00:00Z-' + 'b'.repeat(60),
  queued: 12345678,
  retry_in: 3600,
  // No blank and no hyphen: the browser finds no break of its own in it.
  last_message: 'https://' + HOST.replaceAll('-', '.') + '/api/addon/upload?try=' + '9'.repeat(40),
  errors: [
    ACCOUNT_FILE + ': Lua parse error at byte 1093: unfinished table',
    "The site can't be reached: Could not resolve host: " + HOST,
    'x'.repeat(300),
  ],
  totals: { loot: 123456789012, kills: 3 },
  last_counts: { loot: 98765432101 },
  send_hotfix: true,
  hotfix_last: 1,
  install: 'f1e2d3c4'.repeat(16),
  update: { version: ' 0.3.0+' + '20240305.'.repeat(12) + '1 ', url: 'https://download.example/' },
});

const NOT_FOUND = 'Not found: pick the World of Warcraft folder below';
// Where a path has room it breaks only between the names of its folders, after "/", a blank
// or a hyphen: no name is cut ("World of Warc|raft").
const NAME = '[^\\s/-]+';
const SHORT_NAMES = '/home/player/Games/world-of-warcraft/drive_c/Program Files (x86)/World of Warcraft';
const WIDTHS = [440, 360];  // the window's first width and its least

// Every box that sticks out of its card (sections and the update banner): the elements shown
// and the lines of every text, each against the card's inside (within its border).
function overflows() {
  const out = [];
  const name = (e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '');
  const cards = [...document.querySelectorAll('section, .banner')]
    .filter((c) => c.checkVisibility());
  const check = (what, rect, card, inside) => {
    if (rect.width === 0 && rect.height === 0) return;
    if (rect.left < inside.left - 0.5 || rect.right > inside.right + 0.5) {
      out.push(`${what} in ${name(card)}: ${rect.left.toFixed(1)}..${rect.right.toFixed(1)} ` +
        `outside ${inside.left.toFixed(1)}..${inside.right.toFixed(1)}`);
    }
  };
  for (const card of cards) {
    const outer = card.getBoundingClientRect();
    const style = getComputedStyle(card);
    const inside = {
      left: outer.left + parseFloat(style.borderLeftWidth),
      right: outer.right - parseFloat(style.borderRightWidth),
    };
    for (const e of card.querySelectorAll('*')) {
      if (e.tagName === 'OPTION' || !e.checkVisibility()) continue;
      check(name(e), e.getBoundingClientRect(), card, inside);
    }
    const walker = document.createTreeWalker(card, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.textContent.trim() || !node.parentElement.checkVisibility()) continue;
      if (node.parentElement.closest('select')) continue;  // the selector clips its own text
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const rect of range.getClientRects()) {
        const what = `text "${node.textContent.slice(0, 30)}…" of ${name(node.parentElement)}`;
        check(what, rect, card, inside);
      }
    }
  }
  if (document.documentElement.scrollWidth > window.innerWidth) {
    out.push(`the page is ${document.documentElement.scrollWidth} px wide`);
  }
  return out;
}

// The words of the element's text that are split over two lines although they would fit on one
// line of the element by themselves. A word is a run of what `word` matches; by default of
// anything but blanks.
function splitWords([id, word = '\\S+']) {
  const element = document.getElementById(id);
  const style = getComputedStyle(element);
  const line = element.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  const out = [];
  const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    for (const match of node.textContent.matchAll(new RegExp(word, 'g'))) {
      const range = document.createRange();
      range.setStart(node, match.index);
      range.setEnd(node, match.index + match[0].length);
      const rects = [...range.getClientRects()].filter((r) => r.width > 0);
      const lines = new Set(rects.map((r) => Math.round(r.top)));
      const width = rects.reduce((sum, r) => sum + r.width, 0);
      if (lines.size > 1 && width <= line + 0.5) out.push(match[0]);
    }
  }
  return out;
}

for (const scheme of ['light', 'dark']) {
  test(`in the ${scheme} scheme long texts stay inside their cards`, async (t) => {
    const view = await site.open({ colorScheme: scheme, answers: { get_status: { ok: LONG } } });
    for (const width of WIDTHS) {
      await view.page.setViewportSize({ width, height: 680 });
      await t.test(`${width} px: no box reaches past its card`, async () => {
        assert.deepEqual(await view.page.evaluate(overflows), []);
      });
      await t.test(`${width} px: the long texts are there, and wrap rather than clip`, async () => {
        const lines = await view.page.evaluate(() => Object.fromEntries(
          ['message', 'errors', 'install-id-row', 'update-version', 'game-dir'].map((id) => {
            const element = document.getElementById(id);
            const range = document.createRange();
            range.selectNodeContents(element);
            const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
            return [id, tops.size > 1];
          })));
        assert.deepEqual(lines, { message: true, errors: true, 'install-id-row': true,
          'update-version': true, 'game-dir': true });
        assert.equal(await view.text('install-id'), LONG.install);
        assert.equal(await view.text('update-version'), LONG.update.version);
      });
      await t.test(`${width} px: sentences break between words`, async () => {
        const split = {};
        for (const id of ['message', 'errors', 'install-id-row', 'update']) {
          split[id] = await view.page.evaluate(splitWords, [id]);
        }
        assert.deepEqual(split, { message: [], errors: [], 'install-id-row': [], update: [] });
      });
      await t.test(`${width} px: paths break between the names of their folders`, async () => {
        const paths = {};
        for (const dir of [GAME_DIR, SHORT_NAMES]) {
          await view.emit({ ...LONG, game_dir: dir });
          paths[dir] = await view.page.evaluate(splitWords, ['game-dir', NAME]);
        }
        await view.emit(LONG);
        assert.deepEqual(paths, { [GAME_DIR]: [], [SHORT_NAMES]: [] });
      });
    }
    assert.deepEqual(await view.problems(), []);
    await view.close();
  });

  test(`in the ${scheme} scheme the not-found sentence splits no word`, async (t) => {
    const answers = { get_status: { ok: status() } };
    const view = await site.open({ colorScheme: scheme, answers });
    assert.equal(await view.text('game-dir'), NOT_FOUND);
    for (const width of WIDTHS) {
      await t.test(`${width} px`, async () => {
        await view.page.setViewportSize({ width, height: 680 });
        const lines = await view.page.locator('#game-dir').evaluate((e) => {
          const range = document.createRange();
          range.selectNodeContents(e);
          return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
        });
        assert.ok(lines > 1, 'the sentence is wider than its line, so it must wrap');
        assert.deepEqual(await view.page.evaluate(splitWords, ['game-dir']), []);
      });
    }
    await t.test('a path that follows it breaks inside a name too long for a line', async () => {
      const long = 'x'.repeat(400);
      await view.emit(status({ game_dir: '/games/' + 'w'.repeat(12) + ' ' + long }));
      assert.equal(await view.text('game-dir'), '/games/' + 'w'.repeat(12) + ' ' + long);
      // The long name starts a line of its own, and fills each of its lines up to the edge.
      const lines = await view.page.locator('#game-dir').evaluate((e, name) => {
        const node = e.lastChild;
        const range = document.createRange();
        range.setStart(node, node.textContent.indexOf(name));
        range.setEnd(node, node.textContent.length);
        const box = e.getBoundingClientRect();
        return [...range.getClientRects()].map((r) => [r.left - box.left, r.width / e.clientWidth]);
      }, long);
      assert.ok(lines.length > 2, `${lines.length} lines`);
      assert.ok(lines.every(([left]) => Math.abs(left) < 0.5), `the name starts at ${lines[0][0]}`);
      for (const [, fill] of lines.slice(0, -1)) assert.ok(fill > 0.9, `a line of it fills ${fill} of the width`);
    });
    assert.deepEqual(await view.problems(), []);
    await view.close();
  });
}
