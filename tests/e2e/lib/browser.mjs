// Debian's chromium, headless, driven by playwright-core; and the recorder of page errors.
import { chromium } from 'playwright-core';
import { onShutdown } from './procs.mjs';

export const CHROMIUM = process.env.CHROMIUM_BIN ?? '/usr/bin/chromium';

// Headless as root on a machine without a GPU, and without any call home: the closed network here
// refuses those connections, and each refusal would be logged as an error.
export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/** A new headless chromium, closed at shutdown. Each launch gets a fresh temporary profile. */
export async function launchChromium() {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: CHROMIUM_ARGS,
    headless: true,
    // Interruptions are handled by the run (procs.mjs), which closes the browser in its order.
    handleSIGINT: false,
    handleSIGTERM: false,
    handleSIGHUP: false,
  });
  const forget = onShutdown(() => browser.close().catch(() => {}));
  browser.once('disconnected', forget);
  return browser;
}

function describeConsole(msg) {
  const loc = msg.location?.();
  const where = loc?.url ? ` (${loc.url}${loc.lineNumber ? `:${loc.lineNumber}` : ''})` : '';
  return `${msg.text()}${where}`;
}

/**
 * Every uncaught page error and every console message of type "error" of a browser context (all its
 * pages, popups included). `check()` throws when one was recorded that no `allow()` pattern matches.
 * Entries: {kind: 'pageerror' | 'console', text}.
 */
export class ErrorRecorder {
  constructor(context) {
    this.entries = [];
    this.allowed = [];
    this.waiters = [];
    context.on('weberror', (e) => {
      const err = e.error();
      this.add('pageerror', err?.stack || err?.message || String(err));
    });
    context.on('console', (msg) => {
      if (msg.type() === 'error') this.add('console', describeConsole(msg));
    });
  }

  add(kind, text) {
    const entry = { kind, text };
    this.entries.push(entry);
    for (const w of [...this.waiters]) w(entry);
  }

  /**
   * Declares an error the test causes on purpose (a string to be found in the text, or a RegExp), e.g.
   * allow(/status of 401/) for a resource load it makes fail. Applies to both kinds.
   */
  allow(pattern) {
    this.allowed.push(pattern);
    return this;
  }

  isAllowed(entry) {
    return this.allowed.some((p) => (typeof p === 'string' ? entry.text.includes(p) : p.test(entry.text)));
  }

  unexpected() {
    return this.entries.filter((e) => !this.isAllowed(e));
  }

  /** Throws an error listing every unexpected entry. */
  check() {
    const bad = this.unexpected();
    if (bad.length) {
      throw new Error(`the page reported ${bad.length} error(s):\n${bad.map((e) => `  [${e.kind}] ${e.text}`).join('\n')}`);
    }
  }

  /** Resolves with the first entry (recorded already or later) matching `pattern`; throws after timeoutMs. */
  waitFor(pattern, timeoutMs = 5000) {
    const matches = (e) => (typeof pattern === 'string' ? e.text.includes(pattern) : pattern.test(e.text));
    const found = this.entries.find(matches);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(new Error(`no page error matching ${pattern} within ${timeoutMs} ms`));
      }, timeoutMs);
      const waiter = (e) => {
        if (!matches(e)) return;
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== waiter);
        resolve(e);
      };
      this.waiters.push(waiter);
    });
  }
}

/**
 * A fresh browser context and page on `browser`, with an ErrorRecorder.
 * - baseURL: the base of relative page.goto() paths (e.g. a hostdeck's url).
 * - api: an Api whose session cookie the context gets (a logged-in browser).
 * - allow: patterns of errors the caller causes on purpose (see ErrorRecorder.allow).
 * - viewport: default 1280x800. Other fields go to browser.newContext().
 * Returns {context, page, errors, close}; close() closes the context and then runs errors.check().
 */
export async function newSession(browser, { baseURL, api, allow = [], viewport = { width: 1280, height: 800 }, ...options } = {}) {
  const context = await browser.newContext({ baseURL, viewport, ...options });
  const errors = new ErrorRecorder(context);
  for (const p of allow) errors.allow(p);
  if (api) await context.addCookies(api.browserCookies());
  const page = await context.newPage();
  let closed = false;
  const close = async () => {
    if (!closed) {
      closed = true;
      await context.close().catch(() => {});
    }
    errors.check();
  };
  return { context, page, errors, close };
}
