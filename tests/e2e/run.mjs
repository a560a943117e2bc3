// Runs the browser tests in one process, so they share one rig, one chromium and one hostdeck:
//   node run.mjs                 every *.test.mjs here, in name order
//   node run.mjs smoke.test.mjs  the files named
// Reporters are node's: e.g. --test-reporter=tap --test-reporter-destination=stdout before run.mjs.
// HOSTDECK_BIN picks the binary (default build/test/src/hostdeck), RIG_PEERS_BIN the rig.
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { shutdownAll } from './lib/index.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

// The whole run is bounded too: past the limit everything is stopped and the run fails.
const limitMs = Number(process.env.HOSTDECK_E2E_RUN_TIMEOUT_MS ?? 25 * 60 * 1000);
const watchdog = setTimeout(() => {
  process.stderr.write(`browser tests: the run took longer than ${limitMs} ms; stopping\n`);
  shutdownAll().finally(() => process.exit(1));
}, limitMs);
watchdog.unref();

const named = process.argv.slice(2);
const files = named.length ? named : readdirSync(here).filter((f) => f.endsWith('.test.mjs')).sort();
// Every file is loaded in one go, as the static imports of one module, so that all their tests are
// registered before the first one runs: node's runner ends the run once the tests it has are done, and a
// file imported after the earlier files' tests had finished (all skipped, say) would never run.
const entry = files.map((f) => `import ${JSON.stringify(pathToFileURL(path.resolve(here, f)).href)};`).join('\n');
await import(`data:text/javascript,${encodeURIComponent(entry)}`);
