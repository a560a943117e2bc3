// The backup section against real binaries: a backup exported through the page (the file as the browser
// saves it, secrets in plain) and imported through the page into a second installation with its own master
// key, whose terminal then connects with the carried password; a file that is not a backup refused before
// sending; and the overwrite import asking first, then closing the tabs of the servers it replaced.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test, openPage, sharedHostdeck, startHostdeck, needRig, waitForTerminalText, PASSWORD } from './lib/index.mjs';

const INVALID = '不是有效的备份文件（版本或结构不正确）';

async function openBackupSection(t, hd, options = {}) {
  const { page } = await openPage(t, { hostdeck: hd, ...options });
  await page.goto('/workspace');
  await page.waitForSelector('[data-testid=workspace][data-ready="1"]');
  await page.click('[data-testid=open-settings]');
  await page.click('[data-testid=settings-nav-backup]');
  await page.waitForSelector('[data-testid=backup-settings]');
  return page;
}

function tempFile(t, name, content) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hd-backup-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, name);
  if (content !== undefined) fs.writeFileSync(file, content);
  return file;
}

async function stats(page) {
  await page.waitForSelector('[data-testid=backup-stats]', { timeout: 30000 });
  return page.$$eval('[data-testid=backup-stat]', (els) =>
    Object.fromEntries(els.map((e) => [e.dataset.key, Number(e.querySelector('b').textContent)])),
  );
}

const serverNames = async (hd) => (await hd.api.servers()).map((s) => s.name).sort();

test('a backup exported through the page carries the password in plain and merges into another installation', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const hd = await sharedHostdeck();
  if (!(await hd.api.servers()).some((s) => s.name === 'bk-box')) await hd.api.createServer(rig.serverPayload({ name: 'bk-box' }));
  const page = await openBackupSection(t, hd);
  assert.match(await page.textContent('[data-testid=backup-warning]'), /明文/);
  await page.evaluate(() => localStorage.setItem('terminal_prefs', '{"version":3,"fontSize":15}'));

  const [download] = await Promise.all([page.waitForEvent('download'), page.click('[data-testid=backup-export]')]);
  const name = download.suggestedFilename();
  assert.match(name, /^hostdeck-backup-\d{8}-\d{6}\.json$/);
  const file = tempFile(t, name);
  await download.saveAs(file);
  const doc = JSON.parse(fs.readFileSync(file, 'utf8'));
  assert.equal(doc.version, 1);
  const carried = doc.data.servers.find((s) => s.name === 'bk-box');
  assert.equal(carried.password, rig.ssh.password);
  assert.equal(carried.host, rig.ssh.host);
  // The page's appearance preferences ride along as stored.
  assert.equal(doc.browser_prefs.terminal_prefs, '{"version":3,"fontSize":15}');
  assert.equal(doc.browser_prefs.theme, await page.evaluate(() => localStorage.getItem('theme') ?? undefined));

  // A second installation, with a master key of its own and a server of its own.
  const other = await startHostdeck({ password: PASSWORD });
  t.after(() => other.stop());
  await other.api.createServer({ ...rig.serverPayload({ name: 'only-here' }) });
  const page2 = await openBackupSection(t, other);

  // Not a backup of this version: refused in the page.
  await page2.setInputFiles('[data-testid=backup-file]', {
    name: 'old.json',
    mimeType: 'application/json',
    buffer: Buffer.from(JSON.stringify({ version: 2, data: {} })),
  });
  assert.equal((await page2.textContent('[data-testid=backup-import-error]')).trim(), INVALID);
  assert.equal(await page2.locator('[data-testid=backup-merge]').count(), 0);

  await page2.setInputFiles('[data-testid=backup-file]', file);
  await page2.click('[data-testid=backup-merge]');
  const counted = await stats(page2);
  assert.equal(counted.servers, doc.data.servers.length);
  assert.equal(counted.quick_commands, (doc.data.quick_commands ?? []).length);
  assert.equal(counted.chats, (doc.data.chat ?? []).length);
  assert.deepEqual(Object.keys(counted), ['groups', 'servers', 'quick_commands', 'providers', 'chats']);
  assert.ok((await serverNames(other)).includes('only-here'), 'merging keeps what was there');

  // The host list shows the imported server at once, and its terminal connects with the carried password.
  await page2.keyboard.press('Escape');
  await page2.click('[data-testid=server-item][data-name="bk-box"]');
  await page2.waitForSelector('[data-testid=terminal][data-status=connected]', { timeout: 30000 });
  const sid = await page2.getAttribute('[data-testid=terminal][data-status=connected]', 'data-sid');
  await page2.click(`[data-testid=terminal][data-sid="${sid}"]`);
  await page2.keyboard.type('echo imported-$((2+3))\n');
  await waitForTerminalText(page2, sid, /^imported-5$/m);
  // Before the instance stops (its stop was registered first), so the page sees no connection refused.
  await page2.context().close();
});

test('an encrypted backup leaves no secret in the file and imports only with its passphrase', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const hd = await sharedHostdeck();
  if (!(await hd.api.servers()).some((s) => s.name === 'bk-sealed')) await hd.api.createServer(rig.serverPayload({ name: 'bk-sealed' }));
  const page = await openBackupSection(t, hd);

  await page.click('[data-testid=backup-export-encrypted]');
  await page.fill('[data-testid=backup-passphrase]', 'short');
  await page.fill('[data-testid=backup-passphrase-confirm]', 'short');
  await page.click('[data-testid=backup-export-encrypted]');
  assert.equal((await page.textContent('[data-testid=backup-export-error]')).trim(), '备份密码至少 8 位');
  await page.fill('[data-testid=backup-passphrase]', 'sealed-备份-pass');
  await page.fill('[data-testid=backup-passphrase-confirm]', 'sealed-备份-pass');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('[data-testid=backup-export-encrypted]')]);
  const name = download.suggestedFilename();
  assert.match(name, /^hostdeck-backup-\d{8}-\d{6}\.encrypted\.json$/);
  const file = tempFile(t, name);
  await download.saveAs(file);
  const text = fs.readFileSync(file, 'utf8');
  assert.ok(!text.includes(rig.ssh.password), 'no password in the clear');
  assert.ok(!text.includes('bk-sealed'), 'no server name in the clear');
  assert.equal(JSON.parse(text).format, 'hostdeck-encrypted-backup');

  const other = await startHostdeck({ password: PASSWORD });
  t.after(() => other.stop());
  // The wrong passphrase is answered 400, which the browser logs.
  const page2 = await openBackupSection(t, other, { allow: [/status of 400 .*\/api\/backup\/import/] });
  await page2.setInputFiles('[data-testid=backup-file]', file);
  assert.match(await page2.textContent('[data-testid=backup-chosen]'), /已加密/);
  await page2.click('[data-testid=backup-merge]');
  assert.equal((await page2.textContent('[data-testid=backup-import-error]')).trim(), '请输入备份密码');
  await page2.fill('[data-testid=backup-import-passphrase]', 'sealed-备份-wrong');
  await page2.click('[data-testid=backup-merge]');
  await page2.waitForSelector('[data-testid=backup-import-error]:has-text("备份密码错误或文件已损坏")');
  assert.deepEqual(await serverNames(other), []);
  await page2.fill('[data-testid=backup-import-passphrase]', 'sealed-备份-pass');
  await page2.click('[data-testid=backup-merge]');
  const counted = await stats(page2);
  assert.ok(counted.servers >= 1);
  assert.ok((await serverNames(other)).includes('bk-sealed'));
  await page2.context().close();
});

test('the overwrite import asks first, and only then replaces the hosts', async (t) => {
  const source = await startHostdeck({ password: PASSWORD });
  t.after(() => source.stop());
  const server = (name) => ({ name, host: '127.0.0.1', port: 22, username: 'nobody', auth_type: 'password', password: 'pw-' + name });
  await source.api.createServer(server('from-backup'));
  await source.api.post('/api/quick-commands', { name: 'carried', command: 'uptime', variables: [], scope: 'all', sort_order: 0 });
  const exported = await source.api.request('GET', '/api/backup/export-file');
  assert.equal(exported.status, 200);
  const file = tempFile(t, 'backup.json', JSON.stringify(exported.body));

  const target = await startHostdeck({ password: PASSWORD });
  t.after(() => target.stop());
  await target.api.createServer(server('will-go'));
  // The side bar's monitor stream of the removed server may try once more before its tab is closed, and is
  // refused then (the server is gone).
  const page = await openBackupSection(t, target, { allow: [/ws\/monitor\/\d+.*Unexpected response code: 400/] });
  // A tab of a server the overwrite removes.
  await page.keyboard.press('Escape');
  await page.click('[data-testid=server-item][data-name="will-go"]');
  await page.waitForSelector('[data-testid=tab]');
  await page.click('[data-testid=open-settings]');
  await page.waitForSelector('[data-testid=backup-settings]');
  await page.setInputFiles('[data-testid=backup-file]', file);
  assert.match(await page.textContent('[data-testid=backup-chosen]'), /1 台主机/);

  // Declining changes nothing.
  await page.click('[data-testid=backup-overwrite]');
  const ask = page.locator('.n-dialog');
  await ask.waitFor();
  assert.match(await ask.textContent(), /覆盖导入将清空现有主机、快捷命令、AI 配置与聊天记录，是否继续？/);
  await page.click('.n-dialog .n-button:has-text("取消")');
  await ask.waitFor({ state: 'detached' });
  assert.equal(await page.locator('[data-testid=backup-stats]').count(), 0);
  assert.deepEqual(await serverNames(target), ['will-go']);

  await page.click('[data-testid=backup-overwrite]');
  await page.click('.n-dialog .n-button:has-text("覆盖导入")');
  const counted = await stats(page);
  assert.equal(counted.servers, 1);
  assert.equal(counted.quick_commands, 1);
  assert.deepEqual(await serverNames(target), ['from-backup']);
  assert.deepEqual((await target.api.get('/api/quick-commands')).commands.map((c) => c.name), ['carried']);
  // The host list follows, and the removed server's tab is closed rather than left on an id that may now
  // name another server.
  assert.equal(await page.locator('[data-testid=tab]').count(), 0);
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-testid=server-item][data-name="from-backup"]');
  assert.equal(await page.locator('[data-testid=server-item][data-name="will-go"]').count(), 0);
  await page.context().close();
});
