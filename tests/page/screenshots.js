// Writes the README's pictures of the page, light and dark: node screenshots.js [OUT_DIR]
// (default: docs/ of the repository). Uses the same server, browser and bridge stand-in as the
// tests, with a status record like one a player sees after a few uploads.
'use strict';

const path = require('node:path');
const { startServer, launchBrowser, openPage, status, flavor } = require('./support/harness');

const NOW = Date.UTC(2024, 2, 5, 12, 0, 0);
const SAMPLE = status({
  version: '0.2.6',
  game_dir: '/home/player/Games/world-of-warcraft/drive_c/Program Files (x86)/World of Warcraft',
  flavors: [
    flavor('_retail_', { preferred: true, selected: true }),
    flavor('_classic_era_', { addon_installed: false }),
  ],
  addon_installed: true, addon_version: '3.1.0', pack_version: '118',
  queued: 2, last_upload: NOW / 1000 - 840, last_message: 'Uploaded 3 sessions.',
  totals: { loot: 12840, kills: 96, npcs: 2210, vendors: 143, quests: 388, givers: 61, tooltips: 5120 },
  last_counts: { loot: 412, kills: 3, npcs: 77, quests: 9, tooltips: 260 },
  send_hotfix: true, hotfix_last: NOW / 1000 - 7200, install: 'b7c1e0f29a4d',
  update: { version: '0.3.0', url: 'https://download.example/0.3.0' },
});

(async () => {
  const out = path.resolve(process.argv[2] || path.join(__dirname, '..', '..', 'docs'));
  const server = await startServer();
  const browser = await launchBrowser();
  try {
    for (const scheme of ['light', 'dark']) {
      const view = await openPage(browser, server.url, {
        colorScheme: scheme, clock: NOW, answers: { get_status: { ok: SAMPLE } },
      });
      const file = path.join(out, `page-${scheme}.png`);
      await view.page.screenshot({ path: file, fullPage: true });
      console.log(file);
      await view.close();
    }
  } finally {
    await browser.close();
    await server.close();
  }
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
