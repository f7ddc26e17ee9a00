// Takes the documentation screenshots of the page (docs/screenshots/) in headless Chromium with
// the fake bridge: logged out, logged in, downloading and playing, at the window's default size
// and at its minimum size. Not a test; run it by hand: node tests/ui/screenshots.mjs [OUT_DIR]
import fs from 'node:fs';
import path from 'node:path';
import { ROOT, flush, loadState, openPage, setup } from './harness.mjs';

const out = process.argv[2] || path.join(ROOT, 'docs/screenshots');
const extra = process.argv.includes('--all');
fs.mkdirSync(out, { recursive: true });

const env = await setup();
env.server.skins.set('Steve', fs.readFileSync(path.join(ROOT, 'ui/assets/steve.png')));

const news = loadState('logged-in').news_items;
const mods = {
  ok: true,
  total: 4,
  bytes: 48 * 1048576 + 123456,
  mods: [
    { name: 'TerraFirmaCraft', file: 'TerraFirmaCraft-1.20.1-3.2.12.jar', bytes: 29 * 1048576, version: '3.2.12', description: 'Реалистичное выживание: геология, климат, еда.', author: 'TFC Team', mtime: 0 },
    { name: 'GregTech CEu Modern', file: 'gtceu-1.20.1-1.6.4.jar', bytes: 17 * 1048576, version: '1.6.4', description: 'Техническая цепочка от бронзы до термоядерного синтеза.', author: 'GregTechCEu', mtime: 0 },
    { name: 'Xaero’s Minimap', file: 'Xaeros_Minimap_24.5.0_Forge_1.20.jar', bytes: 1900000, version: '24.5.0', description: '', author: 'xaero96', mtime: 0 },
    { name: 'jei', file: 'jei-1.20.1-forge-15.20.0.106.jar', bytes: 123456, version: '', description: '', author: '', mtime: 0 },
  ],
};

const scenes = {
  'logged-out': { state: loadState('logged-out') },
  'logged-in': { state: loadState('logged-in') },
  downloading: {
    state: { ...loadState('logged-in'), ready: false, installed_version: '', packs: loadState('logged-out').packs },
    after: async (page) => {
      await page.evaluate(() => {
        PLAY_BUSY = 'download';
        setPlayButton(STATE);
        window.__fake.emit('launcher-progress', { text: 'Скачивание сборки… 37%', value: 37, max: 100 });
      });
    },
  },
  playing: {
    state: loadState('game-running'),
    after: (page) => page.evaluate(() => window.__fake.emit('launcher-progress', { text: 'Игра запущена', value: 99, max: 100 })),
  },
};
if (extra) {
  for (const tab of ['news', 'mods', 'settings', 'profile']) {
    scenes[tab] = { state: loadState('logged-in'), tab };
    scenes[tab + '-out'] = { state: { ...loadState('logged-out'), news_items: news }, tab };
  }
}

for (const [name, scene] of Object.entries(scenes)) {
  for (const [w, h] of [
    [1100, 640],
    [900, 560],
  ]) {
    const { page, errors, blocked } = await openPage(env, { state: scene.state, viewport: { width: w, height: h }, replies: { mods } });
    if (scene.tab) await page.evaluate((t) => show(t), scene.tab);
    if (scene.after) await scene.after(page);
    await flush(page);
    await page.waitForFunction(() => document.fonts.status === 'loaded');
    await page.waitForTimeout(600);
    // Freeze the busy button's animation in a readable frame.
    await page.addStyleTag({ content: '.play.busy { animation: none !important; } .play.busy::after { animation: none !important; content: "..." !important; }' });
    const file = path.join(out, `${name}-${w}x${h}.png`);
    await page.screenshot({ path: file });
    if (errors.length || blocked.length) console.error(name, errors, blocked);
    console.log(file);
    await page.close();
  }
}
await env.teardown();
