// Reaching servers the way operators of private networks do, against the real binary and the rig's sshd: a
// server two jump hosts away (the form's connection test, a terminal, a file up and down through both hops),
// a changed host key shown with both fingerprints and trusted only after the warning, the remembered keys in
// the settings, and servers imported from an OpenSSH client configuration.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test, openPage, sharedHostdeck, startHostdeck, needRig, waitForTerminalText, PASSWORD } from './lib/index.mjs';
import { question } from './lib/dialogs.mjs';

function homeOf(user) {
  const line = fs.readFileSync('/etc/passwd', 'utf8').split('\n').find((l) => l.startsWith(`${user}:`));
  if (!line) throw new Error(`no account ${user}`);
  return line.split(':')[5];
}

function tempDir(t, prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// OpenSSH's own fingerprint of a public key line ("type base64 [comment]").
function fingerprintOf(publicKeyLine) {
  return execFileSync('ssh-keygen', ['-lf', '-'], { input: publicKeyLine }).toString().split(' ')[1];
}

// The rig sshd's ed25519 host key, as OpenSSH's own scanner sees it.
function rigHostKey(rig) {
  const out = execFileSync('ssh-keyscan', ['-t', 'ed25519', '-p', String(rig.ssh.port), rig.ssh.host], {
    stdio: ['ignore', 'pipe', 'ignore'],
  }).toString();
  const line = out.split('\n').find((l) => l.includes('ssh-ed25519'));
  return line.split(' ').slice(1).join(' ');
}

async function openWorkspace(t, hd, allow = []) {
  const { page } = await openPage(t, { hostdeck: hd, allow });
  await page.goto('/workspace');
  await page.waitForSelector('[data-testid=workspace][data-ready="1"]');
  return page;
}

async function openServerForm(page, name) {
  await page.click(`[data-testid=server-item][data-name="${name}"]`, { button: 'right' });
  await page.click('.n-dropdown-option:has-text("编辑")');
  await page.waitForSelector('[data-testid=server-form]');
}

async function openSettings(page, section) {
  await page.click('[data-testid=open-settings]');
  await page.click(`[data-testid=settings-nav-${section}]`);
  await page.waitForSelector(`[data-testid=settings-section-${section}]`);
}

test('a server two jump hosts away: the connection test, a terminal, and a file up and down through both hops', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const hd = await sharedHostdeck();
  const first = await hd.api.createServer(rig.serverPayload({ name: 'hop-first' }));
  const second = await hd.api.createServer(rig.serverPayload({ name: 'hop-second', jump_server_id: first.id }));
  const target = await hd.api.createServer(rig.serverPayload({ name: 'two-hops', jump_server_id: second.id }));
  t.after(async () => {
    for (const s of [target, second, first]) await hd.api.delete(`/api/servers/${s.id}`).catch(() => {});
  });
  const page = await openWorkspace(t, hd);

  // The form's connection test goes through both hops.
  await openServerForm(page, 'two-hops');
  await page.click('[data-testid=server-form] button:has-text("测试连接")');
  await page.waitForSelector('.n-message:has-text("连接成功")');
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-testid=server-form]', { state: 'detached' });

  await page.click('[data-testid=server-item][data-name="two-hops"]');
  const sid = await page.getAttribute('[data-testid=tab]', 'data-sid');
  await page.waitForSelector(`[data-testid=terminal][data-sid="${sid}"][data-status=connected]`, { timeout: 30000 });
  await page.click(`[data-testid=terminal][data-sid="${sid}"]`);
  await page.keyboard.type('echo hops-$((1+1))\n');
  await waitForTerminalText(page, sid, /^hops-2$/m);

  // A file uploaded into a fresh folder of the account and downloaded again, byte for byte.
  const home = homeOf(rig.ssh.user);
  const { uid, gid } = fs.statSync(home);
  const dir = path.join(home, `e2e-hops-${process.pid}-${Date.now().toString(36)}`);
  fs.mkdirSync(dir, { mode: 0o755 });
  fs.chownSync(dir, uid, gid);
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  await page.click('[data-testid=file-path-edit]');
  await page.fill('[data-testid=file-path-input]', dir);
  await page.press('[data-testid=file-path-input]', 'Enter');
  await page.waitForSelector(`[data-testid=file-panel][data-path="${dir}"][data-loading="0"]`, { timeout: 30000 });
  const data = randomBytes(1536 * 1024);
  await page.setInputFiles('[data-testid=file-upload-input]', { name: 'through.bin', mimeType: 'application/octet-stream', buffer: data });
  await page.waitForSelector('[data-testid=file-transfer][data-name="through.bin"][data-kind=upload][data-state=done]', { timeout: 30000 });
  assert.ok(fs.readFileSync(path.join(dir, 'through.bin')).equals(data), 'the uploaded bytes differ');
  await page.click('[data-testid=file-row][data-name="through.bin"]', { button: 'right' });
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('.n-dropdown-option:has-text("下载")')]);
  assert.ok(fs.readFileSync(await download.path()).equals(data), 'the downloaded bytes differ');
});

test('a changed host key: both fingerprints shown, trusted after the warning, then listed and forgotten in the settings', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  // A hostdeck of its own that remembers another key for the rig's address, as if the server had changed.
  const dataDir = tempDir(t, 'hostdeck-e2e-keys-');
  const keyDir = tempDir(t, 'hostdeck-e2e-oldkey-');
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', path.join(keyDir, 'k')]);
  const oldKey = fs.readFileSync(path.join(keyDir, 'k.pub'), 'utf8').trim().split(' ').slice(0, 2).join(' ');
  const addr = `${rig.ssh.host}:${rig.ssh.port}`;
  fs.writeFileSync(path.join(dataDir, 'known_hosts'), `[${rig.ssh.host}]:${rig.ssh.port} ${oldKey} first-seen=2026-01-02T03:04:05Z\n`);
  const hd = await startHostdeck({ dataDir, password: PASSWORD });
  t.after(() => hd.stop());
  await hd.api.createServer(rig.serverPayload({ name: 'rekeyed' }));
  const oldPrint = fingerprintOf(oldKey);
  const newPrint = fingerprintOf(rigHostKey(rig));
  assert.notEqual(oldPrint, newPrint);

  const page = await openWorkspace(t, hd, [/status of 502/]);
  // The host list's own test shows the same comparison, with its own way to trust; closed here.
  await page.click('[data-testid=server-item][data-name="rekeyed"]', { button: 'right' });
  await page.click('.n-dropdown-option:has-text("测试连接")');
  const listed = page.locator('[data-testid=hosts-hostkey-changed]');
  await listed.waitFor();
  if (process.env.HOSTDECK_E2E_SHOTS) await page.screenshot({ path: path.join(process.env.HOSTDECK_E2E_SHOTS, 'host-key-changed-list.png') });
  const listedText = await listed.textContent();
  for (const expected of [oldPrint, newPrint, addr, '主机密钥已改变']) assert.ok(listedText.includes(expected), `${expected} not in: ${listedText}`);
  assert.equal(await page.locator('[data-testid=hosts-hostkey-trust]').count(), 1);
  await page.click('.n-dialog button:has-text("关闭")');
  await listed.waitFor({ state: 'detached' });

  await openServerForm(page, 'rekeyed');
  await page.click('[data-testid=server-form] button:has-text("测试连接")');
  const changed = page.locator('[data-testid=server-hostkey-changed]');
  await changed.waitFor();
  if (process.env.HOSTDECK_E2E_SHOTS) await page.screenshot({ path: path.join(process.env.HOSTDECK_E2E_SHOTS, 'host-key-changed.png') });
  const shown = await changed.textContent();
  for (const expected of [oldPrint, newPrint, addr]) assert.ok(shown.includes(expected), `${expected} not in: ${shown}`);
  // Nothing was replaced on the way.
  const [before] = (await hd.api.get('/api/known-hosts')).keys;
  assert.equal(before.fingerprint, oldPrint);
  assert.equal(before.presented.fingerprint, newPrint);

  await page.click('[data-testid=server-hostkey-trust]');
  const warning = question(page, '信任新的主机密钥');
  assert.match(await warning.text(), /中间人/);
  await warning.answer('信任');
  await page.waitForSelector('.n-message:has-text("连接成功")');
  await changed.waitFor({ state: 'detached' });
  await page.keyboard.press('Escape');

  // The settings list the key as now remembered, and forget it after asking.
  await openSettings(page, 'known-hosts');
  const row = page.locator(`[data-testid=known-host][data-addr="${addr}"]`);
  await row.waitFor();
  assert.equal((await row.locator('[data-testid=known-host-fingerprint]').textContent()).trim(), newPrint);
  assert.equal(await row.locator('[data-testid=known-host-changed]').count(), 0);
  if (process.env.HOSTDECK_E2E_SHOTS) await page.screenshot({ path: path.join(process.env.HOSTDECK_E2E_SHOTS, 'known-hosts.png') });
  await row.locator('[data-testid=known-host-forget]').click();
  const forget = question(page, '忘记主机密钥');
  assert.ok((await forget.text()).includes(addr));
  await forget.answer('忘记');
  await row.waitFor({ state: 'detached' });
  await page.waitForSelector('[data-testid=known-hosts-empty]');
  assert.deepEqual((await hd.api.get('/api/known-hosts')).keys, []);
});

test('in the terminal: the first connection names the key it trusted, once; a changed key is trusted from the overlay', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const dataDir = tempDir(t, 'hostdeck-e2e-tofu-');
  // Stopped by the test itself half-way, to be started again on the same data.
  const hd = await startHostdeck({ dataDir, password: PASSWORD });
  await hd.api.createServer(rig.serverPayload({ name: 'first-contact' }));
  const addr = `${rig.ssh.host}:${rig.ssh.port}`;
  const print = fingerprintOf(rigHostKey(rig));

  const page = await openWorkspace(t, hd);
  await page.click('[data-testid=server-item][data-name="first-contact"]');
  const notice = page.locator('[data-testid=term-notice]');
  await notice.waitFor({ timeout: 30000 });
  const said = await notice.textContent();
  for (const expected of [addr, print, 'ssh-ed25519']) assert.ok(said.includes(expected), `${expected} not in: ${said}`);
  const sid = await page.$eval('[data-testid=tab]', (e) => e.dataset.sid);
  await page.waitForSelector(`[data-testid=terminal][data-sid="${sid}"][data-status=connected]`);
  // Once: a reload, and a second tab, say nothing more.
  await page.reload();
  await page.waitForSelector(`[data-testid=terminal][data-sid="${sid}"][data-status=connected]`, { timeout: 30000 });
  await page.dblclick('[data-testid=server-item][data-name="first-contact"]');
  await page.waitForFunction(() => document.querySelectorAll('[data-testid=terminal][data-status=connected]').length === 2, null, { timeout: 30000 });
  assert.equal(await notice.count(), 0);

  // The server's key changes (here: the one remembered is replaced by another): a new terminal is stopped
  // before the login, and the overlay offers trusting the key the server shows now, after the warning.
  await page.close();
  await hd.stop();
  const keyDir = tempDir(t, 'hostdeck-e2e-otherkey-');
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', path.join(keyDir, 'k')]);
  const otherKey = fs.readFileSync(path.join(keyDir, 'k.pub'), 'utf8').trim().split(' ').slice(0, 2).join(' ');
  fs.writeFileSync(path.join(dataDir, 'known_hosts'), `[${rig.ssh.host}]:${rig.ssh.port} ${otherKey} first-seen=2026-01-02T03:04:05Z\n`);
  const again = await startHostdeck({ dataDir, password: PASSWORD });
  const page2 = await openWorkspace(t, again);
  // Stopped after the page is closed (hooks run in the order they were added), so it sees no refusal.
  t.after(() => again.stop());
  await page2.click('[data-testid=server-item][data-name="first-contact"]');
  const box = page2.locator('[data-testid=term-hostkey-changed]');
  await box.waitFor({ timeout: 30000 });
  const shown = await box.textContent();
  for (const expected of [addr, print, fingerprintOf(otherKey)]) assert.ok(shown.includes(expected), `${expected} not in: ${shown}`);
  assert.match(await page2.textContent('[data-testid=term-error]'), /^主机密钥已改变/);
  await page2.click('[data-testid=term-hostkey-trust]');
  const warning = question(page2, '信任新的主机密钥');
  assert.match(await warning.text(), /中间人/);
  await warning.answer('信任');
  const sid2 = await page2.$eval('[data-testid=tab]', (e) => e.dataset.sid);
  await page2.waitForSelector(`[data-testid=terminal][data-sid="${sid2}"][data-status=connected]`, { timeout: 30000 });
  await page2.click(`[data-testid=terminal][data-sid="${sid2}"]`);
  await page2.keyboard.type('echo trusted-$((2*3))\n');
  await waitForTerminalText(page2, sid2, /^trusted-6$/m);
  assert.equal((await again.api.get('/api/known-hosts')).keys[0].fingerprint, print);
});

test('an OpenSSH client configuration is read, its hosts picked, and imported with their keys and jump host', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  // A hostdeck whose user has a ~/.ssh/config with an Include, a jump host, a wildcard block, a Match block
  // and a host whose key is passphrase-protected.
  const home = tempDir(t, 'hostdeck-e2e-home-');
  const ssh = path.join(home, '.ssh');
  fs.mkdirSync(path.join(ssh, 'conf.d'), { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(ssh, 'id_ed25519'), rig.ssh.key, { mode: 0o600 }); // the default key
  fs.copyFileSync(path.join(ssh, 'id_ed25519'), path.join(ssh, 'locked_key'));
  execFileSync('ssh-keygen', ['-q', '-p', '-P', '', '-N', 'phrase', '-f', path.join(ssh, 'locked_key')]);
  const { host, port, user } = rig.ssh;
  fs.writeFileSync(path.join(ssh, 'conf.d', 'inner.conf'), `Host cfg-inner\n  HostName ${host}\n  Port ${port}\n  ProxyJump cfg-bastion\n`);
  fs.writeFileSync(
    path.join(ssh, 'config'),
    [
      'Include conf.d/*.conf',
      `Host cfg-bastion\n  HostName ${host}\n  Port ${port}`,
      `Host cfg-locked\n  HostName ${host}\n  IdentityFile ~/.ssh/locked_key`,
      'Match exec "true"\n  Port 1',
      `Host *\n  User ${user}`,
      '',
    ].join('\n'),
  );
  const hd = await startHostdeck({ password: PASSWORD, env: { HOME: home } });
  t.after(() => hd.stop());
  const group = await hd.api.post('/api/groups', { name: 'from-config' });

  const page = await openWorkspace(t, hd);
  await openSettings(page, 'ssh-import');
  await page.click('[data-testid=ssh-import-read]');
  const rows = page.locator('[data-testid=ssh-import-host]');
  await rows.first().waitFor();
  assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.dataset.alias)), ['cfg-inner', 'cfg-bastion', 'cfg-locked']);
  assert.match(await page.locator('[data-testid=ssh-import-note]').first().textContent(), /Match/);
  const locked = page.locator('[data-testid=ssh-import-host][data-alias="cfg-locked"]');
  assert.match(await locked.textContent(), /受密码保护/);
  assert.equal(await locked.locator('[data-testid=ssh-import-pick].n-checkbox--disabled').count(), 1);
  if (process.env.HOSTDECK_E2E_SHOTS) await page.screenshot({ path: path.join(process.env.HOSTDECK_E2E_SHOTS, 'ssh-import.png') });
  // Only the inner host is picked: its jump host comes with it.
  await page.locator('[data-testid=ssh-import-host][data-alias="cfg-bastion"] [data-testid=ssh-import-pick]').click();
  await page.click('[data-testid=ssh-import-group]');
  await page.locator('.n-base-select-option', { hasText: 'from-config' }).click();
  await page.click('[data-testid=ssh-import-run]');
  const result = page.locator('[data-testid=ssh-import-result]');
  await result.waitFor();
  assert.match(await result.textContent(), /已导入 2 台/);

  const servers = await hd.api.servers();
  const inner = servers.find((s) => s.name === 'cfg-inner');
  const bastion = servers.find((s) => s.name === 'cfg-bastion');
  assert.equal(inner.jump_server_id, bastion.id);
  assert.equal(inner.group_id, group.id);
  assert.equal(inner.auth_type, 'key');
  assert.equal(servers.some((s) => s.name === 'cfg-locked'), false);
  await page.keyboard.press('Escape');

  // The imported server is in the list and connects through its imported jump host with its imported key.
  await page.waitForSelector('[data-testid=server-item][data-name="cfg-inner"]');
  assert.deepEqual(await hd.api.post(`/api/servers/${inner.id}/test`, {}), { ok: true });
});
