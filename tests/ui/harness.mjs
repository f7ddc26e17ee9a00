// Opens the launcher page in headless Chromium against the fake bridge.
//
// The page is served from a loopback HTTP server with the launcher's content security policy; the
// same server plays the web service's skin folder. Every request to any other address is aborted
// before it leaves the browser, and the browser resolves no host names at all.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, '../..');
const UI = path.join(ROOT, 'ui');
export const STATE_DIR = path.join(ROOT, 'tests/data/state');

export const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https:; " +
  "font-src 'self' data:; connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'; " +
  "frame-src 'none'; form-action 'none'";

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.ttf': 'font/ttf',
};

export function loadState(name) {
  return JSON.parse(fs.readFileSync(path.join(STATE_DIR, name + '.json'), 'utf8'));
}

// The loopback server: ui/ at "/", skins at "/skins/<nick>.png" from `skins` (nick -> PNG bytes).
export async function startServer() {
  const skins = new Map();
  const requests = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    requests.push(url.pathname + url.search);
    const skin = url.pathname.match(/^\/skins\/(.+)\.png$/);
    if (skin) {
      const body = skins.get(decodeURIComponent(skin[1]));
      if (!body) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'content-type': 'image/png', 'cache-control': 'no-store' }).end(body);
      return;
    }
    const rel = url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname).replace(/^\/+/, '');
    const file = path.join(UI, rel);
    if (!file.startsWith(UI + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    const ext = path.extname(file);
    const headers = { 'content-type': TYPES[ext] || 'application/octet-stream', 'cache-control': 'no-store' };
    if (ext === '.html') headers['content-security-policy'] = CSP;
    res.writeHead(200, headers).end(fs.readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    skins,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// Playwright starts Chromium on a fresh temporary profile (user-data-dir) and removes it after.
export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
    ],
  });
  return {
    // Each page gets a context of its own, so a fake clock never outlives its test.
    async newPage() {
      const context = await browser.newContext({ viewport: { width: 1100, height: 640 } });
      context.setDefaultTimeout(20000);
      const page = await context.newPage();
      page.once('close', () => context.close().catch(() => {}));
      return page;
    },
    close: () => browser.close(),
  };
}

// One browser and one server per test file.
export async function setup() {
  const browser = await launchBrowser();
  const server = await startServer();
  return {
    browser,
    server,
    async teardown() {
      await browser.close();
      await server.close();
    },
  };
}

// Opens the page. `replies`/`failures`/`held`/`parts` configure the fake bridge; `state` is the
// answer of the `state` command, its site_url replaced by the loopback server's (so skins come
// from there) unless `keepSiteUrl`. `bridge: false` opens the page without any bridge. `clock: true` installs a fake
// clock before the page runs. Returns the page, the errors it raised and the requests blocked.
export async function openPage(env, options = {}) {
  const { browser, server } = env;
  const page = await browser.newPage();
  if (options.viewport) await page.setViewportSize(options.viewport);
  const errors = [];
  const blocked = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) errors.push(m.text());
  });
  await page.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(server.origin + '/') || url.startsWith('data:') || url.startsWith('blob:')) {
      return route.continue();
    }
    blocked.push(url);
    return route.abort();
  });
  page.on('dialog', (d) => (options.confirm === false ? d.dismiss() : d.accept()));
  if (options.clock) {
    // A paused fake clock: timers run only when the test moves time on (page.clock.runFor).
    await page.clock.install({ time: CLOCK_START });
    await page.clock.pauseAt(CLOCK_START + 1000);
  }
  if (options.bridge !== false) {
    const state = options.state === undefined ? loadState('logged-out') : options.state;
    const withSite = state && typeof state === 'object' && !options.keepSiteUrl ? { ...state, site_url: server.origin } : state;
    const replies = {
      state: withSite,
      site_link: { ok: true, online: true },
      server_status: { ok: true, online: true, players: 3, max: 40, ping: 42 },
      mods: { ok: true, mods: [], total: 0, bytes: 0 },
      settings: { ok: true },
      ...(options.replies || {}),
    };
    const config = { replies, failures: options.failures || {}, held: options.held || [], parts: options.parts };
    await page.addInitScript(`window.__FAKE_CONFIG__ = ${JSON.stringify(config)};`);
    await page.addInitScript({ path: path.join(here, 'fake-bridge.js') });
  }
  await page.goto(server.origin + '/index.html');
  if (options.bridge !== false && options.waitState !== false) {
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.cmd === 'state'));
  }
  await (options.clock ? flush(page) : settle(page));
  return { page, errors, blocked };
}

export const CLOCK_START = Date.parse('2026-01-01T00:00:00Z');

// Lets queued promise callbacks run without any timer (for pages on a paused clock).
export async function flush(page) {
  for (let i = 0; i < 4; i++) await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
}

// Lets queued promise callbacks run (command answers are promises).
export async function settle(page) {
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
}

export function calls(page, cmd) {
  return page.evaluate((c) => window.__fake.calls.filter((x) => !c || x.cmd === c), cmd);
}

export function launcherCalls(page) {
  return page.evaluate(() => window.__fake.calls.filter((x) => !x.cmd.startsWith('plugin:event')));
}

export function text(page, selector) {
  return page.locator(selector).evaluate((el) => el.textContent);
}

// A PNG with one distinct colour per skin unit: red = 4 * unit x, green = 4 * unit y, blue 200.
// The width always spans 64 units. With `overlays: false` the second layer (hat, jacket, sleeves,
// trouser legs) is transparent, so the first layer shows through.
export function skinPng(width, height, { overlays = true } = {}) {
  const unit = width / 64;
  const overlay = (ux, uy) =>
    (uy < 16 && ux >= 32) || (uy >= 32 && uy < 48) || (uy >= 48 && (ux < 16 || ux >= 48));
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 4 + 1);
    for (let x = 0; x < width; x++) {
      const o = row + 1 + x * 4;
      raw[o] = Math.floor(x / unit) * 4;
      raw[o + 1] = Math.floor(y / unit) * 4;
      raw[o + 2] = 200;
      raw[o + 3] = !overlays && overlay(Math.floor(x / unit), Math.floor(y / unit)) ? 0 : 255;
    }
  }
  return png(width, height, raw);
}

export function solidPng(width, height, [r, g, b]) {
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) raw.set([r, g, b, 255], y * (width * 4 + 1) + 1 + x * 4);
  }
  return png(width, height, raw);
}

import zlib from 'node:zlib';

function png(width, height, raw) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const c = Buffer.alloc(4);
    c.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}
