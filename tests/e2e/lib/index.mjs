// The browser-test harness. A test file imports from here:
//
//   import { test, openPage, sharedHostdeck, needRig } from './lib/index.mjs';
//   test('the workspace lists a saved server', async (t) => {
//     const rig = await needRig(t); if (!rig) return;          // skipped where sshd cannot run
//     const hd = await sharedHostdeck();                        // logged in through hd.api
//     await hd.api.createServer(rig.serverPayload({ name: 'web-1' }));
//     const { page } = await openPage(t, { hostdeck: hd });     // a logged-in browser context
//     await page.goto('/workspace');
//     ...
//   });
//
// One rig, one chromium and one shared hostdeck serve the whole run (started on first use); a file that
// needs a first-run state or a logout starts its own with startHostdeck(). Every page opened through
// openPage() fails its test on any uncaught page error or console error, unless the test declares it with
// `allow`. Everything started is stopped after the last test, and on SIGINT / SIGTERM.
import { test as nodeTest, after } from 'node:test';
import { shutdownAll, onShutdown } from './procs.mjs';
import { Rig, RigUnavailable } from './rig.mjs';
import { Hostdeck } from './hostdeck.mjs';
import { launchChromium, newSession } from './browser.mjs';

export { Api, ApiError } from './api.mjs';
export { Rig, RigUnavailable } from './rig.mjs';
export { Hostdeck } from './hostdeck.mjs';
export { ErrorRecorder, launchChromium, newSession } from './browser.mjs';
export { terminalText, waitForTerminalText } from './terminal.mjs';
export { shutdownAll } from './procs.mjs';
export { ScriptedProvider } from './ai-provider.mjs';
export { needMachine, machineRoot } from './machine.mjs';

/** The web password of hostdeck instances the harness sets up. */
export const PASSWORD = 'e2e-password';

/** Default bound of one test, so one that hangs cannot hold the run. */
const TEST_TIMEOUT_MS = Number(process.env.HOSTDECK_E2E_TEST_TIMEOUT_MS ?? 120000);

/** node:test's test() with the harness's default timeout. */
export function test(name, options, fn) {
  if (typeof options === 'function') [options, fn] = [{}, options];
  return nodeTest(name, { timeout: TEST_TIMEOUT_MS, ...options }, fn);
}

// After the last test of the run (this module is imported at the top level of a test file, so the hook
// belongs to the run's root).
after(async () => {
  try {
    await stopSharedHostdeck();
  } finally {
    await shutdownAll();
    // The runner writes its summary when the process has nothing left to do. A test that timed out (or
    // leaked a handle) may still hold a timer or socket that keeps it alive: do not wait for that.
    setTimeout(() => {
      process.stderr.write('browser tests: something kept the process alive after the last test (a test that ' +
        'timed out, or a leaked timer or socket); leaving without the summary\n');
      process.exit(1);
    }, 20000).unref();
  }
});

/**
 * Runs `check` here (not in the page) until it returns something truthy, and returns that; fails naming `what`
 * after `timeout` ms. For conditions on the server: a page function given to page.waitForFunction is not
 * awaited, so an async one counts as true at once.
 */
export async function eventually(check, what, { timeout = 10000, interval = 100 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    let last;
    try {
      last = await check();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() >= end) {
      const seen = last instanceof Error ? last.message : JSON.stringify(last);
      throw new Error(`${what}: still not so after ${timeout} ms (last: ${seen})`);
    }
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

function once(start) {
  let p = null;
  return () => {
    if (!p) p = start();
    return p;
  };
}

/** The run's rig (rejects with RigUnavailable where sshd cannot run, e.g. not root). */
export const sharedRig = once(async () => {
  const rig = await Rig.start();
  onShutdown(() => rig.stop());
  return rig;
});

/** The run's rig, or null after marking the test skipped with the reason. */
export async function needRig(t) {
  try {
    return await sharedRig();
  } catch (err) {
    if (err instanceof RigUnavailable) {
      t.skip(`the test rig cannot run here: ${err.message}`);
      return null;
    }
    throw err;
  }
}

/** The run's chromium. */
export const sharedBrowser = once(launchChromium);

let shared = null;
/** The run's hostdeck, first-run setup done with PASSWORD and its `api` logged in. */
export function sharedHostdeck() {
  if (!shared) shared = Hostdeck.start({ password: PASSWORD });
  return shared;
}

/** Stops the shared hostdeck; throws when it had died or did not stop cleanly. */
export async function stopSharedHostdeck() {
  if (!shared) return;
  const p = shared;
  shared = null;
  const hd = await p.catch(() => null);
  if (hd) await hd.stop();
}

/**
 * A hostdeck of the caller's own with a fresh data directory (options of Hostdeck.start: `password` to
 * have the first-run setup done). The caller stops it; shutdown stops it otherwise.
 */
export function startHostdeck(options = {}) {
  return Hostdeck.start(options);
}

/**
 * The file panel under every terminal tab lists the login's home directory ("~") first and, when that
 * fails, / once. Both fail wherever the connection itself does (a test's wrong password or closed port);
 * chromium logs each failed load. Only these two listings are let through: any other failed load still
 * fails the test.
 */
export const PANEL_START_LISTING = /status of [45]\d\d .*\/api\/sftp\/\d+\/list\?path=(%2F|~|%7E)(&guest=[^&)\s]*)?\)$/;

/**
 * A fresh browser context and page in the run's chromium, closed when test `t` ends, which then fails
 * on any page or console error the test did not allow (the file panel's start listings excepted, see above).
 * - hostdeck: the instance whose url is the base of page.goto('/...').
 * - login: give the context the instance's session cookie (default true when the instance has one).
 * - allow: patterns (strings or RegExps) of errors the test causes on purpose.
 * Other options go to browser.newContext() (viewport, colorScheme, ...).
 */
export async function openPage(t, { hostdeck, login, allow, ...options } = {}) {
  const browser = await sharedBrowser();
  const useLogin = login ?? (hostdeck?.api.cookies.size > 0);
  const session = await newSession(browser, {
    baseURL: hostdeck?.url,
    api: useLogin ? hostdeck.api : undefined,
    allow: [PANEL_START_LISTING, ...(allow ?? [])],
    ...options,
  });
  t.after(() => session.close());
  return session;
}
