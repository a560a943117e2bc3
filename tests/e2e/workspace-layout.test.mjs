// The workspace in a small window and from the keyboard, against the rig's sshd: the terminal keeps its 24
// rows at 800×600 (the file panel folds and gives way, the assistant column reflows the terminal), many
// tabs stay reachable and are numbered, and the tabs are driven by their shortcuts.
import assert from 'node:assert/strict';
import { test, openPage, sharedHostdeck, needRig, waitForTerminalText, eventually } from './lib/index.mjs';

const SMALL = { width: 800, height: 600 };

async function savedServer(hd, rig, name) {
  const existing = (await hd.api.servers()).find((s) => s.name === name);
  return existing ?? hd.api.createServer(rig.serverPayload({ name }));
}

async function tabSids(page) {
  return page.$$eval('[data-testid=tab]', (els) => els.map((e) => e.dataset.sid));
}

async function activeSid(page) {
  return page.$eval('[data-testid=tab][aria-selected=true]', (e) => e.dataset.sid);
}

async function waitConnected(page, sid) {
  await page.waitForSelector(`[data-testid=terminal][data-sid="${sid}"][data-status=connected]`, { timeout: 30000 });
}

// The size the shell itself sees, marked so that each answer is told apart from the last.
async function shellSize(page, sid, tag) {
  await page.click(`[data-testid=terminal][data-sid="${sid}"]`);
  await page.keyboard.type(`echo ${tag} $(stty size)\n`);
  const text = await waitForTerminalText(page, sid, new RegExp(`^${tag} (\\d+) (\\d+)$`, 'm'));
  const [, rows, cols] = text.match(new RegExp(`^${tag} (\\d+) (\\d+)$`, 'm'));
  return { rows: Number(rows), cols: Number(cols) };
}

function overlaps(a, b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

test('at 800×600 the terminal keeps 24 rows: the file panel folds, and the assistant column reflows it', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const hd = await sharedHostdeck();
  await savedServer(hd, rig, 'small-window');
  const { page } = await openPage(t, { hostdeck: hd, viewport: SMALL });
  await page.goto('/workspace');
  await page.click('[data-testid=server-item][data-name="small-window"]');
  const [sid] = await tabSids(page);
  await waitConnected(page, sid);

  const first = await shellSize(page, sid, 'SIZE1');
  assert.ok(first.rows >= 24, `the terminal has ${first.rows} rows`);

  // Folded by hand, the panel leaves only its tool bar, the terminal grows, and the choice survives a reload.
  const panel = page.locator(`[data-testid=terminal-tab][data-sid="${sid}"] [data-testid=file-panel]`);
  if ((await panel.getAttribute('data-folded')) === '0') {
    await panel.locator('[data-testid=file-panel-fold]').click();
    await page.waitForSelector(`[data-testid=terminal-tab][data-sid="${sid}"] [data-testid=file-panel][data-folded="1"]`);
    const folded = await eventually(async () => {
      const s = await shellSize(page, sid, `FOLD${Date.now() % 100000}`);
      return s.rows > first.rows && s;
    }, 'the terminal to grow once the panel folded');
    assert.ok(folded.rows > first.rows);
  }
  assert.ok((await panel.boundingBox()).height < 60, 'a folded panel is its tool bar alone');
  await page.reload();
  await page.waitForSelector('[data-testid=workspace][data-ready="1"]');
  await waitConnected(page, sid);
  await page.waitForSelector(`[data-testid=terminal-tab][data-sid="${sid}"] [data-testid=file-panel][data-folded="1"]`);

  // Unfolded again, it takes only what the terminal's 24 rows leave.
  await panel.locator('[data-testid=file-panel-fold]').click();
  await page.waitForSelector(`[data-testid=terminal-tab][data-sid="${sid}"] [data-testid=file-panel][data-folded="0"]`);
  const unfolded = await shellSize(page, sid, 'SIZE2');
  assert.ok(unfolded.rows >= 24, `with the panel open the terminal has ${unfolded.rows} rows`);

  // The assistant column: beside the terminal, never over it; the terminal narrows to make room.
  const before = await shellSize(page, sid, 'WIDE');
  await page.click('[data-testid=toggle-assistant]');
  const column = page.locator('[data-testid=right-column]');
  await column.waitFor({ state: 'visible' });
  const narrowed = await eventually(async () => {
    const s = await shellSize(page, sid, `NARROW${Date.now() % 100000}`);
    return s.cols < before.cols && s;
  }, 'the terminal to reflow beside the assistant column');
  assert.ok(narrowed.rows >= 24);
  const terminalBox = await page.locator(`[data-testid=terminal][data-sid="${sid}"]`).boundingBox();
  assert.ok(!overlaps(terminalBox, await column.boundingBox()), 'the column lies beside the terminal');
  await page.click('[data-testid=toggle-assistant]');
});

test('many tabs: numbered by server, the active one kept in view, the rest in a list', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const hd = await sharedHostdeck();
  await savedServer(hd, rig, 'web-01');
  const { page } = await openPage(t, { hostdeck: hd, viewport: SMALL });
  await page.goto('/workspace');
  const item = page.locator('[data-testid=server-item][data-name="web-01"]');
  await item.click();
  for (let n = 2; n <= 6; n++) {
    await item.dblclick();
    await page.waitForFunction((n) => document.querySelectorAll('[data-testid=tab]').length === n, n);
  }
  const labels = await page.$$eval('[data-testid=tab]', (els) => els.map((e) => e.dataset.label));
  assert.deepEqual(labels, ['web-01', 'web-01 (2)', 'web-01 (3)', 'web-01 (4)', 'web-01 (5)', 'web-01 (6)']);

  // Six tabs do not fit beside the bar's buttons at 800 px: the list of all tabs is offered.
  await page.waitForSelector('[data-testid=tab-row][data-overflow="1"]');
  const sids = await tabSids(page);
  const row = page.locator('[data-testid=tab-row]');
  const inView = async (sid) => {
    const [tab, bar] = [await page.locator(`[data-testid=tab][data-sid="${sid}"]`).boundingBox(), await row.boundingBox()];
    return tab.x >= bar.x - 1 && tab.x + tab.width <= bar.x + bar.width + 1;
  };
  assert.equal(await activeSid(page), sids[5]);
  assert.ok(await inView(sids[5]), 'the newest, active tab is in view');
  assert.ok(!(await inView(sids[0])), 'the first tab is scrolled away');

  await page.click('[data-testid=tab-list]');
  await page.locator('[data-testid=tab-list-item]', { hasText: /^web-01$/ }).click();
  await eventually(async () => (await activeSid(page)) === sids[0] && (await inView(sids[0])), 'the first tab in view');
  await waitConnected(page, sids[0]);

  for (const sid of sids.slice(1)) await page.click(`[data-testid=tab][data-sid="${sid}"] [data-testid=tab-close]`);
  await page.waitForSelector('[data-testid=tab-row][data-overflow="0"]');
  assert.equal(await page.locator('[data-testid=tab-list]').count(), 0);
});

test('the keyboard: the login field, the host search and rows, and the tab shortcuts', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const hd = await sharedHostdeck();
  await savedServer(hd, rig, 'keys-alpha');
  await savedServer(hd, rig, 'keys-beta');

  // The login page gives the password field the keyboard at once.
  {
    const { page } = await openPage(t, { hostdeck: hd, login: false, allow: [/status of 401/] });
    await page.goto('/adminqel');
    await page.waitForSelector('[data-testid=login-password]');
    await eventually(
      () => page.evaluate(() => document.activeElement?.dataset?.testid === 'login-password'),
      'the password field to have the focus',
    );
  }

  const { page } = await openPage(t, { hostdeck: hd });
  await page.goto('/workspace');
  await page.waitForSelector('[data-testid=server-item][data-name="keys-beta"]');
  // Enter in the search opens the first match.
  await page.fill('[data-testid=host-search]', 'keys-be');
  await page.press('[data-testid=host-search]', 'Enter');
  await page.waitForSelector('[data-testid=tab][data-label="keys-beta"]');
  const beta = await activeSid(page);
  await waitConnected(page, beta);
  // A focused row opens with Enter.
  await page.fill('[data-testid=host-search]', '');
  await page.locator('[data-testid=server-item][data-name="keys-alpha"]').focus();
  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-testid=tab][data-label="keys-alpha"]');
  const alpha = await activeSid(page);
  await waitConnected(page, alpha);

  // In the terminal: Ctrl+Tab and Ctrl+Shift+Tab switch, and the shell receives nothing of them.
  await page.click(`[data-testid=terminal][data-sid="${alpha}"]`);
  await page.keyboard.type('cat -v\n');
  await page.keyboard.press('Control+Tab');
  assert.equal(await activeSid(page), beta);
  await page.keyboard.press('Control+Shift+Tab');
  assert.equal(await activeSid(page), alpha);
  // Alt+1 belongs to the program in the terminal by default: cat shows it as M-1, and the tab stays.
  await page.click(`[data-testid=terminal][data-sid="${alpha}"]`);
  await page.keyboard.press('Alt+1');
  await page.keyboard.press('Enter');
  await waitForTerminalText(page, alpha, /^\^\[1$/m);
  assert.equal(await activeSid(page), alpha);
  await page.keyboard.press('Control+c');
  // Outside the terminal Alt+1 goes to the first tab.
  await page.locator('[data-testid=host-search]').focus();
  await page.keyboard.press('Alt+1');
  assert.equal(await activeSid(page), beta);

  // Ctrl+Shift+T: another shell of the active tab's server; Ctrl+Shift+W closes the active tab.
  await page.click(`[data-testid=terminal][data-sid="${beta}"]`);
  await page.keyboard.press('Control+Shift+T');
  await page.waitForSelector('[data-testid=tab][data-label="keys-beta (2)"]');
  const third = await activeSid(page);
  assert.ok(![alpha, beta].includes(third));
  await waitConnected(page, third);
  await page.click(`[data-testid=terminal][data-sid="${third}"]`);
  await page.keyboard.press('Control+Shift+W');
  await eventually(async () => (await tabSids(page)).length === 2, 'the tab to close');
  assert.deepEqual(new Set(await tabSids(page)), new Set([alpha, beta]));
  // The shortcuts are named where the user looks for them.
  assert.match(await page.getAttribute(`[data-testid=tab][data-sid="${alpha}"]`, 'title'), /Alt\+\d.*\n.*Ctrl\+Tab/s);
  assert.match(await page.getAttribute(`[data-testid=tab][data-sid="${alpha}"] [data-testid=tab-close]`, 'title'), /Ctrl\+Shift\+W/);
});
