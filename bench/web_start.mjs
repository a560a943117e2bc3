// Start-up of the web workspace, from spawning `hostdeck -serve` to [data-testid="workspace"] visible at
// /workspace in a headless chromium that is already running; median of WEB_START_RUNS runs (default 10).
//
// The data directory is fresh and its web password was set up by a first run beforehand. A login lasts
// as long as its process, so each run logs in through the API as soon as the base URL is printed (the
// cookie lands in the page's browser context) and then opens /workspace; the split is printed too.
//
// Reference, measured in the same way in the same run, taking turns with hostdeck: `python3 -m
// http.server` serving a minimal static page holding the same marker, from its spawn to the marker
// visible. Each run of either gets a new browser context (a cold cache).
//
// Usage: node bench/web_start.mjs (bench/run.sh web_start builds the release binary first).
// HOSTDECK_BIN picks the binary (default build/bench/src/hostdeck, else build/release/src/hostdeck).
import { existsSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { Proc, cleanUpOnCrash, tempDir, freePort, shutdownAll } from '../tests/e2e/lib/procs.mjs';
import { Hostdeck } from '../tests/e2e/lib/hostdeck.mjs';
import { launchChromium } from '../tests/e2e/lib/browser.mjs';
import { releaseBinary, median, ms, table } from '../tests/e2e/lib/bench.mjs';

cleanUpOnCrash();
const RUNS = Number(process.env.WEB_START_RUNS ?? 10);
const PASSWORD = 'bench-password';
const MARKER = '[data-testid="workspace"]';
const WAIT_MS = 30000;
// Debian's interpreter (scripts/setup installs it), not a version manager's shim that would add its own start.
const PYTHON = existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';

const bin = releaseBinary();
const browser = await launchChromium();

// The data directory, through its first run.
const dataDir = tempDir('hostdeck-web-start-');
await (await Hostdeck.start({ bin, dataDir, password: PASSWORD, env: { ASAN_OPTIONS: '' } })).stop();

const staticDir = tempDir('hostdeck-web-start-ref-');
writeFileSync(
  path.join(staticDir, 'index.html'),
  '<!doctype html><html><head><meta charset="utf-8"><title>reference</title></head>' +
    '<body><div data-testid="workspace">ready</div></body></html>\n',
);

async function waitMarker(page, url) {
  await page.goto(url);
  await page.locator(MARKER).waitFor({ state: 'visible', timeout: WAIT_MS });
}

// One start of hostdeck: {total, url, login, page} in ms from the spawn; {error, url} when the workspace
// did not show.
async function runHostdeck() {
  const context = await browser.newContext();
  const page = await context.newPage();
  const t0 = performance.now();
  let hd;
  let url = NaN;
  try {
    hd = await Hostdeck.start({ bin, dataDir });
    const tUrl = performance.now();
    url = tUrl - t0;
    const login = await context.request.post(`${hd.url}/api/login`, {
      data: { password: PASSWORD },
      headers: { Origin: hd.url },
    });
    if (!login.ok()) throw new Error(`login answered ${login.status()}`);
    const tLogin = performance.now();
    await waitMarker(page, `${hd.url}/workspace`);
    const t1 = performance.now();
    return { total: t1 - t0, url, login: tLogin - tUrl, page: t1 - tLogin };
  } catch (err) {
    return { error: `${err.message.split('\n')[0]} (page at ${page.url()})`, url };
  } finally {
    await context.close();
    if (hd) await hd.stop().catch((err) => console.error(err.message));
  }
}

// One start of the reference server: {total, url} in ms from the spawn.
async function runReference() {
  const context = await browser.newContext();
  const page = await context.newPage();
  const port = await freePort();
  const t0 = performance.now();
  const proc = new Proc('python3 http.server', [
    PYTHON, '-u', '-m', 'http.server', String(port), '--bind', '127.0.0.1', '--directory', staticDir,
  ]);
  try {
    const line = await proc.nextLine(WAIT_MS); // "Serving HTTP on 127.0.0.1 port N ..." once it listens
    if (!line?.startsWith('Serving HTTP')) throw new Error(`python printed ${JSON.stringify(line)}; ${proc.describe()}`);
    const tUrl = performance.now();
    await waitMarker(page, `http://127.0.0.1:${port}/`);
    return { total: performance.now() - t0, url: tUrl - t0 };
  } finally {
    await context.close();
    await proc.stop();
  }
}

const ours = [];
const ref = [];
let failure = null;
for (let i = 0; i < RUNS; i++) {
  // Taking turns, so a load that comes and goes hits both alike.
  const order = i % 2 ? [runHostdeck, runReference] : [runReference, runHostdeck];
  for (const run of order) {
    const r = await run();
    (run === runHostdeck ? ours : ref).push(r);
    if (r.error && !failure) failure = r.error;
  }
}

const ok = ours.filter((r) => !r.error);
const med = (rows, key) => median(rows.map((r) => r[key]).filter(Number.isFinite));
console.log(`web start-up, median of ${RUNS} runs (${path.relative(process.cwd(), bin)})`);
table([
  ['figure', 'hostdeck', 'reference'],
  ['spawn -> workspace visible', ok.length ? ms(med(ok, 'total')) : 'n/a', ms(med(ref, 'total'))],
  ['  spawn -> base URL printed / listening', ms(med(ours, 'url')), ms(med(ref, 'url'))],
  ['  base URL -> logged in', ok.length ? ms(med(ok, 'login')) : 'n/a', '-'],
  ['  logged in -> workspace visible', ok.length ? ms(med(ok, 'page')) : 'n/a', '-'],
]);
console.log('reference: python3 -m http.server and a static page with the same marker, same browser');
if (failure) console.log(`hostdeck runs that did not reach the workspace: ${ours.length - ok.length} of ${RUNS}; first: ${failure}`);

await shutdownAll();
process.exitCode = failure ? 1 : 0;
