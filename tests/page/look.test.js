// The page's look in both colour schemes: the colour table, the type sizes and the layout
// rules that a broken style sheet would lose, and that it fits the 440-pixel window.
'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { useSite, status, flavor } = require('./support/harness');

const site = useSite();

const rgb = (hex) => {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${n >> 16}, ${(n >> 8) & 255}, ${n & 255})`;
};

const COLOURS = {
  light: { bg: '#f7f7f5', card: '#ffffff', text: '#1d1d1f', muted: '#6b6b70', line: '#e2e2e0',
    accent: '#1a6b52', 'accent-text': '#ffffff', error: '#b42318', button: '#efefec' },
  dark: { bg: '#18191a', card: '#222325', text: '#ececec', muted: '#9a9aa0', line: '#34363a',
    accent: '#3fae86', 'accent-text': '#0d1f18', error: '#ff8a80', button: '#2e3034' },
};

// Every part of the page shown at once.
const FULL = status({
  version: '0.2.6', game_dir: '/home/player/Games/world-of-warcraft/drive_c/Program Files (x86)/World of Warcraft',
  flavors: [flavor('_retail_', { preferred: true, selected: true }), flavor('_classic_era_', { addon_installed: false })],
  addon_installed: true, addon_version: '3.1.0', pack_version: '118', queued: 2, retry_in: 90,
  last_message: 'The site is busy; trying again soon.', errors: ['Cannot read Auctionator.lua'],
  totals: { loot: 1200, kills: 3 }, last_counts: { loot: 25 }, busy: 'Sending', install: 'f1e2d3c4',
  update: { version: '0.3.0', url: 'https://download.example/0.3.0' }, send_hotfix: true,
});

for (const scheme of ['light', 'dark']) {
  test(`the ${scheme} scheme uses its colour table`, async (t) => {
    const view = await site.open({ colorScheme: scheme, answers: { get_status: { ok: FULL } } });
    const colours = COLOURS[scheme];
    const properties = await view.page.evaluate((names) => {
      const style = getComputedStyle(document.documentElement);
      return Object.fromEntries(names.map((n) => [n, style.getPropertyValue('--' + n).trim()]));
    }, Object.keys(colours));
    assert.deepEqual(properties, colours);

    const cases = [
      ['body', 'backgroundColor', 'bg'],
      ['body', 'color', 'text'],
      ['section', 'backgroundColor', 'card'],
      ['section', 'borderTopColor', 'line'],
      ['#update', 'backgroundColor', 'card'],
      ['#update', 'borderTopColor', 'accent'],
      ['h2', 'color', 'muted'],
      ['.grid dt', 'color', 'muted'],
      ['.hint', 'color', 'muted'],
      ['#busy', 'color', 'accent'],
      ['#site', 'color', 'accent'],
      ['#errors', 'color', 'error'],
      ['#upload', 'backgroundColor', 'button'],
      ['#flavor', 'backgroundColor', 'button'],
      ['#update-get', 'backgroundColor', 'accent'],
      ['#update-get', 'color', 'accent-text'],
      ['#install-id', 'color', 'text'],
      ['#log', 'backgroundColor', 'bg'],
      // The page draws the boxes itself (FULL leaves autostart unticked and ticks send_hotfix).
      ['#autostart', 'backgroundColor', 'card'],
      ['#autostart', 'borderTopColor', 'muted'],
      ['#send_hotfix', 'backgroundColor', 'accent'],
      ['#send_hotfix', 'borderTopColor', 'accent'],
    ];
    for (const [selector, property, colour] of cases) {
      await t.test(`${selector} ${property}`, async () => {
        const value = await view.page.locator(selector).first().evaluate((e, p) => getComputedStyle(e)[p], property);
        assert.equal(value, rgb(colours[colour]));
      });
    }
    assert.deepEqual(await view.problems(), []);
    await view.close();
  });
}

test('sizes and layout follow the look rules', async (t) => {
  const view = await site.open({ answers: { get_status: { ok: FULL }, debug_log: { ok: ['a line'] } } });
  const cases = [
    ['body', { fontSize: '14px', lineHeight: '20.3px', marginTop: '14px', marginLeft: '16px', marginRight: '16px', marginBottom: '12px' }],
    ['header', { display: 'flex' }],
    ['h1', { fontSize: '16px', fontWeight: '600' }],
    ['#busy', { fontSize: '12px' }],
    ['#update', { display: 'flex', borderTopWidth: '1px', borderTopLeftRadius: '10px' }],
    ['section', { borderTopWidth: '1px', borderTopLeftRadius: '10px', paddingTop: '12px', paddingLeft: '14px', marginBottom: '10px' }],
    ['h2', { fontSize: '12px', textTransform: 'uppercase', letterSpacing: '0.72px', fontWeight: '600' }],
    ['.grid', { display: 'grid', rowGap: '4px', columnGap: '12px' }],
    ['#game-dir', { fontSize: '13px', wordBreak: 'normal', overflowWrap: 'anywhere' }],
    ['#errors', { fontSize: '13px' }],
    ['.hint.note', { fontSize: '12.5px', marginLeft: '0px' }],
    ['.hint.setting', { fontSize: '12.5px', marginLeft: '26px' }],
    ['#upload', { borderTopWidth: '1px', borderTopLeftRadius: '6px', fontSize: '14px' }],
    ['#update-get', { fontWeight: '600', borderTopColor: 'rgba(0, 0, 0, 0)' }],
    ['#upload:disabled', { opacity: '0.55' }],
    ['.buttons', { display: 'flex', flexWrap: 'wrap', columnGap: '6px' }],
    ['label.check', { display: 'flex', columnGap: '8px' }],
    ['#autostart', { width: '16px', height: '16px' }],
    // The card's inner width: 440 less the page margins, the card's borders and padding.
    ['#totals', { width: '378px', fontSize: '13px' }],
    ['#totals td.num', { textAlign: 'right', fontVariantNumeric: 'tabular-nums' }],
    ['#totals td:first-child', { textAlign: 'left' }],
    ['#totals th', { fontWeight: '500' }],
    ['#install-id-row', { fontSize: '12px' }],
    ['#install-id', { userSelect: 'all' }],
    ['#log', { height: '220px', fontSize: '11.5px', overflowY: 'auto', wordBreak: 'break-all' }],
    ['footer', { display: 'flex', fontSize: '13px' }],
    ['#site', { textDecorationLine: 'none' }],
  ];
  for (const [selector, expected] of cases) {
    await t.test(selector, async () => {
      const actual = await view.page.locator(selector).first().evaluate((e, names) => {
        const style = getComputedStyle(e);
        return Object.fromEntries(names.map((n) => [n, n === 'height' || n === 'width'
          ? e.getBoundingClientRect()[n] + 'px' : style[n]]));
      }, Object.keys(expected));
      assert.deepEqual(actual, expected);
    });
  }
  await t.test('the link is underlined under the mouse', async () => {
    await view.page.hover('#site');
    assert.equal(await view.page.locator('#site').evaluate((e) => getComputedStyle(e).textDecorationLine), 'underline');
  });
  await t.test('nothing is wider than the window', async () => {
    assert.equal(await view.page.evaluate(() => document.documentElement.scrollWidth), 440);
  });
  await t.test('the totals labels sit in the first column, the counts right of it', async () => {
    const cells = await view.page.locator('#totals tbody tr').first().evaluate((row) =>
      [...row.cells].map((c) => c.textContent));
    assert.deepEqual(cells, ['Loot sources', '25', '1,200']);
  });
  assert.deepEqual(await view.problems(), []);
  await view.close();
});

// The contrast of two colours "rgb(r, g, b)" as WCAG reckons it.
function contrast(a, b) {
  const luminance = (colour) => {
    const [r, g, bl] = colour.match(/\d+(\.\d+)?/g).slice(0, 3).map((v) => {
      const c = Number(v) / 255;
      return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [x, y] = [luminance(a), luminance(b)].sort((m, n) => n - m);
  return (x + 0.05) / (y + 0.05);
}

// The ring that keyboard focus draws around each kind of control: a ring of the page's own
// (the engine's, outline style "auto", is dark blue on the dark card), at least 3:1 against
// the surface it is drawn on.
for (const scheme of ['light', 'dark']) {
  test(`in the ${scheme} scheme the focus ring stands out from what is around it`, async (t) => {
    // Idle, so that every button takes the focus.
    const idle = { ...FULL, busy: null };
    const view = await site.open({ colorScheme: scheme, answers: { get_status: { ok: idle } } });
    for (const id of ['flavor', 'upload', 'update-get', 'autostart', 'send_hotfix', 'pick', 'site']) {
      await t.test(id, async () => {
        let focused = null;
        for (let i = 0; i < 30 && focused !== id; i += 1) {
          await view.page.keyboard.press('Tab');
          focused = await view.page.evaluate(() => document.activeElement && document.activeElement.id);
        }
        assert.equal(focused, id, 'reached with the keyboard');
        const ring = await view.page.evaluate(() => {
          const e = document.activeElement;
          const style = getComputedStyle(e);
          // The surface under the ring: the nearest ancestor with a background of its own.
          let under = e.parentElement;
          while (under && getComputedStyle(under).backgroundColor === 'rgba(0, 0, 0, 0)') under = under.parentElement;
          return { visible: e.matches(':focus-visible'), style: style.outlineStyle, width: parseFloat(style.outlineWidth),
                   colour: style.outlineColor, under: getComputedStyle(under || document.body).backgroundColor };
        });
        assert.equal(ring.visible, true);
        assert.equal(ring.style, 'solid', `the ring is drawn as ${ring.style}`);
        assert.ok(ring.width >= 2, `the ring is ${ring.width} px wide`);
        const ratio = contrast(ring.colour, ring.under);
        assert.ok(ratio >= 3, `the ring ${ring.colour} on ${ring.under}: ${ratio.toFixed(2)}:1`);
      });
    }
    assert.deepEqual(await view.problems(), []);
    await view.close();
  });
}

// A checkbox answers the pointer: over its row, the box's border changes, ticked or not, and
// stands out from the card.
for (const scheme of ['light', 'dark']) {
  test(`in the ${scheme} scheme a checkbox shows the pointer over it`, async (t) => {
    const view = await site.open({ colorScheme: scheme, answers: { get_status: { ok: FULL } } });
    // FULL leaves autostart unticked and ticks send_hotfix; the pointer starts on the heading.
    for (const [id, over] of [['autostart', '#autostart'], ['send_hotfix', 'text=reveals hidden items']]) {
      await t.test(id, async () => {
        const border = () => view.page.locator('#' + id).evaluate((e) => getComputedStyle(e).borderTopColor);
        await view.page.mouse.move(1, 1);
        const away = await border();
        await view.page.hover(over);
        const hovered = await border();
        assert.notEqual(hovered, away, 'the box looks the same under the pointer');
        const card = await view.page.locator('#' + id).evaluate((e) => getComputedStyle(e.closest('section')).backgroundColor);
        assert.ok(contrast(hovered, card) >= 3, `${hovered} on ${card}`);
      });
    }
    assert.deepEqual(await view.problems(), []);
    await view.close();
  });
}

// Beside a label of two lines or more the box stands level with the first line, in the window's
// first width and its least; beside a label of one line, level with that line.
test('a checkbox stands beside the first line of its text', async (t) => {
  const view = await site.open({ answers: { get_status: { ok: FULL } } });
  for (const width of [440, 360, 250]) {
    await view.page.setViewportSize({ width, height: 680 });
    for (const id of ['autostart', 'send_hotfix']) {
      await t.test(`${width} px, ${id}`, async () => {
        const place = await view.page.locator('#' + id).evaluate((box) => {
          const range = document.createRange();
          range.selectNodeContents(box.nextElementSibling);
          const lines = [...range.getClientRects()];
          const tops = new Set(lines.map((r) => Math.round(r.top)));
          const first = lines[0];
          const b = box.getBoundingClientRect();
          // The first line's box is the line height of the label around the text.
          const height = parseFloat(getComputedStyle(box.parentElement).lineHeight);
          const middle = first.top + first.height / 2;
          return { lines: tops.size, offset: b.top + b.height / 2 - middle, height,
                   inside: b.top >= middle - height / 2 - 0.5 && b.bottom <= middle + height / 2 + 0.5 };
        });
        if (id === 'send_hotfix' && width < 440) assert.ok(place.lines > 1, 'the label wraps at this width');
        assert.ok(Math.abs(place.offset) <= 1, `the box's middle is ${place.offset.toFixed(1)} px from the first line's`);
        assert.equal(place.inside, true);
      });
    }
  }
  assert.deepEqual(await view.problems(), []);
  await view.close();
});
