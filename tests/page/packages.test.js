// The packages that package-lock.json pins for these tests run on the Node.js that Debian 12
// ships. A release that wants a newer Node passes on a machine with a newer Node from elsewhere
// and fails only on a plain Debian 12, so the lock file itself is checked here.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

// bookworm's nodejs (main and security).
const DEBIAN_NODE = '18.20.4';

function parseVersion(text) {
  const m = /^v?(\d+)(?:\.(\d+))?(?:\.(\d+))?$/.exec(text);
  if (!m) return null;
  return [m[1], m[2] || '0', m[3] || '0'].map(Number);
}

function compare(a, b) {
  for (let i = 0; i < 3; i++) if (a[i] !== b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// Whether `version` is in the engines range `range`. Reads alternatives joined by `||`, each a
// list of comparisons that must all hold (`>=18`, `<21.0.0`, `20.1.0`). Throws on any other
// form (`^`, `~`, `x`, hyphen ranges), so a range this cannot read fails the test instead of
// passing it.
function satisfies(version, range) {
  const v = parseVersion(version);
  if (!v) throw new Error(`not a version: ${version}`);
  // Every comparison is read before any is weighed, so an unreadable one later in the range
  // is refused even when an earlier one already decides it.
  const alternatives = range.split('||').map((alternative) => {
    const parts = alternative.trim().split(/\s+/).filter(Boolean);
    if (parts.length === 0) throw new Error(`empty alternative in range "${range}"`);
    return parts.map((part) => {
      const m = /^(>=|<=|>|<|=)?(.*)$/.exec(part);
      const bound = parseVersion(m[2]);
      if (!bound) throw new Error(`cannot read "${part}" in range "${range}"`);
      return { op: m[1] || '=', bound };
    });
  });
  const holds = ({ op, bound }) => {
    const c = compare(v, bound);
    switch (op) {
      case '>=': return c >= 0;
      case '<=': return c <= 0;
      case '>': return c > 0;
      case '<': return c < 0;
      default: return c === 0;
    }
  };
  return alternatives.some((comparisons) => comparisons.every(holds));
}

test('the range reader', () => {
  const cases = [
    ['18.20.4', '>=18', true],
    ['18.20.4', '>=20', false],
    ['18.20.4', '>=18.21', false],
    ['18.20.4', '>=18.20.4', true],
    ['18.20.4', '>18.20.4', false],
    ['18.20.4', '>=16 <19', true],
    ['18.20.4', '>=16 <18', false],
    ['18.20.4', '>=20 || >=18.17 <19', true],
    ['18.20.4', '>=20 || >=14 <18', false],
    ['18.20.4', '18.20.4', true],
    ['18.20.4', '=18.20.5', false],
  ];
  for (const [version, range, expected] of cases) {
    assert.equal(satisfies(version, range), expected, `${version} in "${range}"`);
  }
  for (const range of ['^18.17.0', '~18', '18.x', '16 - 20', '>=20 || 18.x', '>=', '|| >=18', '>=18 ||']) {
    assert.throws(() => satisfies('18.20.4', range), Error, `"${range}" should be refused`);
  }
});

test("every pinned package accepts Debian 12's Node.js", () => {
  const lock = JSON.parse(fs.readFileSync(path.join(__dirname, 'package-lock.json'), 'utf8'));
  const pinned = Object.entries(lock.packages).filter(([where]) => where !== '');
  assert.ok(pinned.length > 0, 'package-lock.json pins no package');
  const refused = pinned
    .filter(([, entry]) => entry.engines && entry.engines.node)
    .filter(([, entry]) => !satisfies(DEBIAN_NODE, entry.engines.node))
    .map(([where, entry]) => `${where} ${entry.version} wants node ${entry.engines.node}`);
  assert.deepEqual(refused, [], `Node.js ${DEBIAN_NODE} is refused by:\n${refused.join('\n')}`);
});
