// The harness itself: the binary serves the application to chromium, page errors are caught and fail the
// test that caused them, and the rig's sshd takes the test account through hostdeck.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test, openPage, sharedHostdeck, needRig, waitForTerminalText } from './lib/index.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

test('hostdeck serves the application page to chromium without errors', async (t) => {
  const hd = await sharedHostdeck();
  const { page } = await openPage(t, { hostdeck: hd, login: false });
  const res = await page.goto('/');
  assert.equal(res.status(), 200);
  // The embedded bundle loaded and the application mounted; errors it raises on the way fail the test.
  await page.waitForFunction(() => document.querySelector('#app')?.childElementCount > 0, null, { timeout: 15000 });
  // The product's one name, after the page's own (the window's title is the name alone).
  await page.waitForFunction(() => document.title === '快速连接 - Tavorin-QELMAR-AI运维助手');
  assert.equal(await page.getAttribute('[data-testid=brand]', 'title'), 'Tavorin-QELMAR-AI运维助手');
  await page.waitForLoadState('networkidle');
});

test('the error recorder catches uncaught page errors and console errors', async (t) => {
  const { page, errors } = await openPage(t);
  await page.setContent('<p>probe</p>');
  await page.evaluate(() => {
    setTimeout(() => {
      throw new Error('harness-probe');
    });
    console.error('console-probe');
  });
  assert.equal((await errors.waitFor('harness-probe')).kind, 'pageerror');
  assert.equal((await errors.waitFor('console-probe')).kind, 'console');
  assert.throws(() => errors.check(), (err) => /harness-probe/.test(err.message) && /console-probe/.test(err.message));

  // Declared errors no longer count; an undeclared one still does.
  errors.allow('harness-probe').allow(/console-probe/);
  errors.check();
  await page.evaluate(() => console.error('late-probe'));
  await errors.waitFor('late-probe');
  assert.throws(() => errors.check(), /late-probe/);
  errors.allow('late-probe');
});

test('a page error fails the test that caused it', async () => {
  // A run of its own over a fixture with one failing and one passing test, read through its TAP summary.
  const tap = await new Promise((resolve, reject) => {
    execFile(
      process.execPath,
      ['--test-reporter=tap', path.join(here, 'fixtures/recorder_fixture.mjs')],
      { cwd: here, timeout: 90000 },
      (err, stdout, stderr) => {
        if (err && err.code !== 1) reject(new Error(`fixture run failed: ${err.message}\n${stderr}`));
        else resolve({ stdout, code: err ? err.code : 0 });
      },
    );
  });
  const count = (name) => Number(tap.stdout.match(new RegExp(`^# ${name} (\\d+)$`, 'm'))?.[1]);
  assert.equal(tap.code, 1, tap.stdout);
  assert.equal(count('pass'), 1, tap.stdout);
  assert.equal(count('fail'), 1, tap.stdout);
  assert.match(tap.stdout, /not ok \d+ - an uncaught page error fails this test[\s\S]*fixture-probe/);
});

test("the terminal reader uses the page's buffer hook and falls back to the rendered rows", async (t) => {
  const { page } = await openPage(t);
  // Two terminals as the DOM renderer draws them; output arrives later.
  await page.setContent(`
    <div data-testid="terminal" data-sid="a"><div class="xterm-rows"><div>$ </div></div></div>
    <div data-testid="terminal" data-sid="b"><div class="xterm-rows"><div>other</div></div></div>`);
  await page.evaluate(() =>
    setTimeout(() => {
      document.querySelector('[data-sid="a"] .xterm-rows').insertAdjacentHTML('beforeend', '<div>done-42</div>');
    }, 300),
  );
  const text = await waitForTerminalText(page, 'a', /done-\d+/, { timeout: 5000 });
  assert.match(text, /^\$ ?\ndone-42$/);
  await assert.rejects(waitForTerminalText(page, 'a', 'other', { timeout: 300 }), /did not show other[\s\S]*done-42/);
  await assert.rejects(waitForTerminalText(page, 'missing', 'x', { timeout: 300 }), /no terminal with that sid/);

  // The page's hook (the whole buffer, whatever renders it) wins over the rows.
  await page.evaluate(() => {
    window.__hostdeckTerminalText = (sid) => (sid === 'a' ? 'scrolled-off line\n$ ' : undefined);
  });
  assert.match(await waitForTerminalText(page, 'a', 'scrolled-off line', { timeout: 1000 }), /^scrolled-off line/);
  // A sid the hook does not know is read from the rows.
  assert.equal((await waitForTerminalText(page, 'b', 'other', { timeout: 1000 })).trim(), 'other');
});

test("the rig's sshd takes the test account through hostdeck", async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const hd = await sharedHostdeck();
  const group = await hd.api.createGroup('smoke');
  const cases = [
    { name: 'smoke-good', password: rig.ssh.password, ok: true },
    { name: 'smoke-wrong-password', password: `${rig.ssh.password}x`, ok: false },
  ];
  for (const c of cases) {
    const server = await hd.api.createServer(rig.serverPayload({ name: c.name, password: c.password, group_id: group.id }));
    assert.equal(server.group_id, group.id);
    const result = await hd.api.post(`/api/servers/${server.id}/test`);
    if (c.ok) assert.deepEqual(result, { ok: true });
    else {
      assert.equal(result.ok, false, JSON.stringify(result));
      assert.match(result.error, /^连接失败/);
    }
  }
});
