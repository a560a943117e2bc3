// Reading what a terminal tab shows. The terminal widget sits in
// [data-testid="terminal"][data-sid="<sid>"]. The page offers window.__hostdeckTerminalText(sid), the text of
// that terminal's buffer, which works whatever renders it (DOM or WebGL); where the page lacks it, the
// DOM renderer's rows are read instead (the visible screen only).

/** The terminal's text, or null when the page shows no terminal with that sid. */
export function terminalText(page, sid) {
  return page.evaluate(async (sid) => {
    if (typeof window.__hostdeckTerminalText === 'function') {
      const text = await window.__hostdeckTerminalText(sid);
      if (typeof text === 'string') return text;
    }
    const root = document.querySelector(`[data-testid="terminal"][data-sid="${CSS.escape(sid)}"]`);
    const rows = root?.querySelector('.xterm-rows');
    return rows ? rows.innerText : null;
  }, sid);
}

function matcher(expected) {
  if (typeof expected === 'string') return (text) => text.includes(expected);
  if (expected instanceof RegExp) return (text) => expected.test(text);
  if (typeof expected === 'function') return expected;
  throw new TypeError('expected a string, a RegExp or a predicate');
}

/**
 * Waits until the terminal `sid` shows `expected` (a string to find, a RegExp, or a predicate on the
 * text) and returns the text. Throws after `timeout` ms with the end of the last text seen.
 */
export async function waitForTerminalText(page, sid, expected, { timeout = 15000, interval = 100 } = {}) {
  const ok = matcher(expected);
  const deadline = Date.now() + timeout;
  let last = null;
  for (;;) {
    last = await terminalText(page, sid);
    if (last !== null && ok(last)) return last;
    if (Date.now() >= deadline) break;
    await new Promise((r) => setTimeout(r, interval));
  }
  const shown = last === null ? 'no terminal with that sid on the page' : `last text:\n${last.slice(-2000)}`;
  throw new Error(`terminal ${sid} did not show ${expected} within ${timeout} ms; ${shown}`);
}
