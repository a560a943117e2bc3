// Quick commands against the real binary and the rig's sshd: a template's variables asked once, the
// command run online on a saved server and typed into its terminal; a batch over three saved servers, one
// of them with a wrong password, online and into the terminals; the settings form refusing bad
// placeholders and showing the server's refusal, ordering and deleting; and a guest offered only the
// commands of scope "all", run on its quick connection.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test, openPage, sharedHostdeck, needRig, waitForTerminalText } from './lib/index.mjs';

async function savedServer(hd, rig, name, extra = {}) {
  const existing = (await hd.api.servers()).find((s) => s.name === name);
  if (existing) {
    await hd.api.put(`/api/servers/${existing.id}`, rig.serverPayload({ name, ...extra }));
    return existing;
  }
  return hd.api.createServer(rig.serverPayload({ name, ...extra }));
}

// The quick commands of one test only: the saved ones are replaced by these.
async function withCommands(t, hd, commands) {
  const clear = async () => {
    for (const c of (await hd.api.get('/api/quick-commands')).commands ?? []) await hd.api.delete(`/api/quick-commands/${c.id}`);
  };
  await clear();
  t.after(clear);
  const made = [];
  for (const [i, c] of commands.entries()) {
    made.push(await hd.api.post('/api/quick-commands', { scope: 'all', sort_order: i, variables: [], ...c }));
  }
  return made;
}

// A directory of the test's own on the rig's machine (the rig's sshd runs here), readable by its account.
function scratchDir(t, files) {
  const dir = path.join('/tmp', `hd-qc-${randomUUID()}`);
  fs.mkdirSync(dir, { mode: 0o755 });
  for (const f of files) fs.writeFileSync(path.join(dir, f), f);
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

async function openWorkspace(t, hd, options = {}) {
  const { page } = await openPage(t, { hostdeck: hd, ...options });
  await page.addInitScript(() => localStorage.setItem('quick_commands_open', '1'));
  await page.goto('/workspace');
  await page.waitForSelector('[data-testid=workspace][data-ready="1"]');
  await page.waitForSelector('[data-testid=quick-commands][data-loaded="1"]');
  return page;
}

// Opens the server's tab (the page's only one) and waits for its shell; answers the tab's sid.
async function openTab(page, name) {
  await page.click(`[data-testid=server-item][data-name="${name}"]`);
  await page.waitForSelector('[data-testid=terminal][data-status=connected]', { timeout: 30000 });
  return page.getAttribute('[data-testid=terminal][data-status=connected]', 'data-sid');
}

const item = (name) => `[data-testid=qc-item][data-name="${name}"]`;
const COUNT = 'ls -1 {{dir}} | head -n {{n}}; echo "count=$(ls {{ dir }} | wc -l)"';

test('a template asks each variable once, runs online with the real output, and is typed into the terminal', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const hd = await sharedHostdeck();
  await savedServer(hd, rig, 'qc-box');
  const dir = scratchDir(t, ['alpha.txt', 'beta.txt']);
  await withCommands(t, hd, [
    { name: '列目录', command: COUNT, variables: [{ name: 'dir', default: '' }, { name: 'n', default: '1' }] },
    { name: 'admin only', command: 'id -un', scope: 'admin', terminal_enabled: false },
  ]);
  const page = await openWorkspace(t, hd, { permissions: ['clipboard-read', 'clipboard-write'] });

  // Both scope groups, and the search.
  assert.deepEqual(await page.$$eval('[data-testid=qc-group]', (els) => els.map((e) => e.dataset.scope)), ['all', 'admin']);
  await page.fill('[data-testid=qc-search]', 'ADMIN');
  await page.waitForFunction(() => document.querySelectorAll('[data-testid=qc-item]').length === 1);
  assert.equal(await page.getAttribute('[data-testid=qc-item]', 'data-name'), 'admin only');
  assert.equal(await page.locator(`${item('admin only')} [data-testid=qc-terminal]`).count(), 0, 'terminal use is off');
  await page.fill('[data-testid=qc-search]', '');

  const sid = await openTab(page, 'qc-box');
  await page.click(`${item('列目录')} [data-testid=qc-online]`);
  // "dir" is used twice and asked once; "n" has a default.
  await page.waitForSelector('[data-testid=qc-vars]');
  assert.deepEqual(await page.$$eval('[data-testid=qc-var-row]', (els) => els.map((e) => e.dataset.name)), ['dir', 'n']);
  await page.click('[data-testid=qc-vars-ok]');
  assert.equal((await page.textContent('[data-testid=qc-vars-error]')).trim(), '请填写变量 dir');
  await page.fill('[data-testid=qc-var-row][data-name=dir] [data-testid=qc-var]', dir);
  assert.equal(
    (await page.textContent('[data-testid=qc-vars-preview]')).trim(),
    `ls -1 ${dir} | head -n 1; echo "count=$(ls ${dir} | wc -l)"`,
  );
  await page.click('[data-testid=qc-vars-ok]');
  await page.waitForSelector('[data-testid=qc-result][data-state=done]', { timeout: 40000 });
  // (the server trims the output)
  assert.equal(await page.textContent('[data-testid=qc-output]'), 'alpha.txt\ncount=2');
  assert.equal(await page.locator('[data-testid=qc-error]').count(), 0);
  await page.click('[data-testid=qc-copy]');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'alpha.txt\ncount=2');

  // A failing command shows its output and the error.
  await withCommands(t, hd, [
    { name: '列目录', command: COUNT, variables: [{ name: 'dir', default: dir }, { name: 'n', default: '5' }] },
    { name: 'fails', command: 'echo before-fail; ls /nonexistent-hd-qc' },
    { name: 'slow', command: 'sleep 2; echo slow-done' },
  ]);
  await page.click('[data-testid=qc-reload]');
  await page.waitForSelector(item('fails'));
  await page.click(`${item('fails')} [data-testid=qc-online]`);
  await page.waitForSelector('[data-testid=qc-result][data-state=failed]', { timeout: 40000 });
  assert.match(await page.textContent('[data-testid=qc-output]'), /^before-fail$/m);
  assert.match(await page.textContent('[data-testid=qc-error]'), /^执行失败: /);

  // A longer run shows its progress, and the page stays usable meanwhile.
  await page.click(`${item('slow')} [data-testid=qc-online]`);
  await page.waitForSelector('[data-testid=qc-result][data-state=running] [data-testid=qc-running]');
  await page.fill('[data-testid=qc-search]', 'slo');
  await page.waitForFunction(() => document.querySelectorAll('[data-testid=qc-item]').length === 1);
  await page.fill('[data-testid=qc-search]', '');
  await page.waitForSelector('[data-testid=qc-result][data-state=done]', { timeout: 40000 });
  assert.equal(await page.textContent('[data-testid=qc-output]'), 'slow-done');

  // Into the terminal: the defaults fill the empty answers, and the shell runs the line.
  await page.click(`${item('列目录')} [data-testid=qc-terminal]`);
  await page.waitForSelector('[data-testid=qc-vars]');
  await page.click('[data-testid=qc-vars-ok]');
  const text = await waitForTerminalText(page, sid, /^count=2$/m, { timeout: 20000 });
  assert.match(text, /^alpha\.txt\nbeta\.txt\ncount=2$/m);
});

test('a batch over three saved servers shows each result, the wrong password with its error, online and into terminals', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const hd = await sharedHostdeck();
  await savedServer(hd, rig, 'qcb-1');
  await savedServer(hd, rig, 'qcb-2');
  await savedServer(hd, rig, 'qcb-bad', { password: 'not-the-password' });
  await savedServer(hd, rig, 'other-box');
  await withCommands(t, hd, [{ name: 'answer', command: 'echo batch-$(({{a}}*7))', variables: [{ name: 'a', default: '6' }] }]);
  const page = await openWorkspace(t, hd, { permissions: ['clipboard-read', 'clipboard-write'] });

  await page.click(`${item('answer')} [data-testid=qc-batch]`);
  await page.click('[data-testid=qc-vars-ok]');
  await page.waitForSelector('[data-testid=qc-batch-dialog]');
  assert.equal((await page.textContent('[data-testid=qc-batch-command]')).trim(), 'echo batch-$((6*7))');
  // Select-all takes the servers the search shows, and only those.
  await page.fill('[data-testid=qc-batch-search]', 'qcb');
  await page.waitForFunction(() => document.querySelectorAll('[data-testid=qc-batch-server]').length === 3);
  await page.click('[data-testid=qc-batch-all]');
  await page.fill('[data-testid=qc-batch-search]', '');
  const checked = await page.$$eval('[data-testid=qc-batch-server]', (els) =>
    els.filter((e) => e.classList.contains('n-checkbox--checked')).map((e) => e.dataset.name),
  );
  assert.deepEqual(checked.sort(), ['qcb-1', 'qcb-2', 'qcb-bad']);

  await page.click('[data-testid=qc-batch-run]');
  await page.waitForSelector('[data-testid=qc-batch-dialog][data-phase=done]', { timeout: 60000 });
  const results = await page.$$eval('[data-testid=qc-batch-result]', (els) =>
    els.map((e) => ({
      name: e.dataset.name,
      ok: e.dataset.ok,
      output: e.querySelector('[data-testid=qc-batch-output]')?.textContent ?? '',
      error: e.querySelector('[data-testid=qc-batch-result-error]')?.textContent.trim() ?? '',
    })),
  );
  assert.equal(results.length, 3);
  const byName = Object.fromEntries(results.map((r) => [r.name, r]));
  for (const name of ['qcb-1', 'qcb-2']) {
    assert.equal(byName[name].ok, '1', JSON.stringify(byName[name]));
    assert.equal(byName[name].output, 'batch-42');
  }
  assert.equal(byName['qcb-bad'].ok, '0');
  assert.match(byName['qcb-bad'].error, /^执行失败: .+/);

  await page.click('[data-testid=qc-batch-copy]');
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  for (const name of ['qcb-1', 'qcb-2', 'qcb-bad']) assert.match(copied, new RegExp(`^# ${name} \\(`, 'm'));
  assert.match(copied, /^错误: 执行失败: /m);

  // Into the terminals: a tab opens for each server, and the good ones run the line.
  await page.click('[data-testid=qc-batch-back]');
  await page.click('[data-testid=qc-batch-mode-terminal]');
  await page.click('[data-testid=qc-batch-run]');
  await page.waitForSelector('[data-testid=qc-batch-dialog][data-phase=done]', { timeout: 60000 });
  const sent = await page.$$eval('[data-testid=qc-batch-result]', (els) =>
    Object.fromEntries(els.map((e) => [e.dataset.name, e.dataset.ok])),
  );
  assert.deepEqual(sent, { 'qcb-1': '1', 'qcb-2': '1', 'qcb-bad': '0' });
  const tabs = await page.$$eval('[data-testid=tab]', (els) => els.map((e) => ({ sid: e.dataset.sid, text: e.textContent.trim() })));
  assert.equal(tabs.length, 3);
  for (const tab of tabs.filter((x) => x.text.startsWith('qcb') && !x.text.startsWith('qcb-bad'))) {
    await waitForTerminalText(page, tab.sid, /^batch-42$/m, { timeout: 20000 });
  }
});

test('the settings form refuses bad placeholders, shows the server refusal, adds used variables, orders and deletes', async (t) => {
  const hd = await sharedHostdeck();
  await withCommands(t, hd, [{ name: 'first', command: 'uptime' }, { name: 'second', command: 'df -h' }]);
  // the server's refusal below is a 400 answer, which the browser logs
  const { page } = await openPage(t, { hostdeck: hd, allow: [/status of 400 .*\/api\/quick-commands\)$/] });
  await page.goto('/workspace');
  await page.waitForSelector('[data-testid=workspace][data-ready="1"]');
  await page.click('[data-testid=open-settings]');
  await page.click('[data-testid=settings-nav-quick-commands]');
  await page.waitForSelector('[data-testid=qc-settings-item][data-name=second]');
  const names = () => page.$$eval('[data-testid=qc-settings-item]', (els) => els.map((e) => e.dataset.name));
  const formError = async () => (await page.textContent('[data-testid=qc-form-error]')).trim();

  await page.fill('[data-testid=qc-form-name]', 'bad');
  for (const [command, error] of [
    ['echo {{}}', '存在空占位符 {{}}，请填写变量名'],
    ['echo {{ a', '存在未闭合的 {{ 占位符'],
  ]) {
    await page.fill('[data-testid=qc-form-command]', command);
    await page.click('[data-testid=qc-form-save]');
    assert.equal(await formError(), error);
  }
  await page.fill('[data-testid=qc-form-command]', 'echo {{a}}');
  await page.click('[data-testid=qc-form-terminal]');
  await page.click('[data-testid=qc-form-online]');
  await page.click('[data-testid=qc-form-save]');
  assert.equal(await formError(), '至少勾选一种执行方式');
  assert.deepEqual((await hd.api.get('/api/quick-commands')).commands.map((c) => c.name), ['first', 'second'], 'nothing was sent');

  // The server's own refusal: a declared variable the command does not use.
  await page.click('[data-testid=qc-form-online]');
  await page.click('[data-testid=qc-form-add-used]');
  await page.click('[data-testid=qc-form-add-var]');
  await page.fill('[data-testid=qc-form-var] >> nth=1 >> [data-testid=qc-form-var-name]', 'b');
  await page.click('[data-testid=qc-form-save]');
  await page.waitForSelector('[data-testid=qc-form-error]:has-text("变量 b 未在命令中使用")');

  // One click declares what the command uses and is not declared yet.
  await page.fill('[data-testid=qc-form-command]', 'cp {{c}} {{ b }} && ls {{a}} {{d}}');
  await page.click('[data-testid=qc-form-add-used]');
  assert.deepEqual(await page.$$eval('[data-testid=qc-form-var-name]', (els) => els.map((e) => e.value)), ['a', 'b', 'c', 'd']);
  await page.fill('[data-testid=qc-form-var] >> nth=2 >> [data-testid=qc-form-var-default]', '/srv');
  await page.click('[data-testid=qc-form-scope-admin]');
  await page.click('[data-testid=qc-form-save]');
  await page.waitForSelector('[data-testid=qc-settings-item][data-name=bad]');
  const saved = (await hd.api.get('/api/quick-commands')).commands.find((c) => c.name === 'bad');
  assert.deepEqual(
    { command: saved.command, scope: saved.scope, terminal: saved.terminal_enabled, online: saved.online_enabled, variables: saved.variables },
    {
      command: 'cp {{c}} {{ b }} && ls {{a}} {{d}}',
      scope: 'admin',
      terminal: false,
      online: true,
      variables: [{ name: 'a', default: '' }, { name: 'b', default: '' }, { name: 'c', default: '/srv' }, { name: 'd', default: '' }],
    },
  );

  // Ordering: the new one goes last; moving it up twice puts it first, and the server keeps that order.
  assert.deepEqual(await names(), ['first', 'second', 'bad']);
  await page.click('[data-testid=qc-settings-item][data-name=bad] [data-testid=qc-up]');
  await page.waitForFunction(() => document.querySelector('[data-testid=qc-settings-item]:nth-child(2)')?.dataset.name === 'bad');
  await page.click('[data-testid=qc-settings-item][data-name=bad] [data-testid=qc-up]');
  await page.waitForFunction(() => document.querySelector('[data-testid=qc-settings-item]')?.dataset.name === 'bad');
  await page.waitForSelector('[data-testid=qc-settings-item][data-name=bad] [data-testid=qc-down]:not([disabled])');
  assert.deepEqual((await hd.api.get('/api/quick-commands')).commands.map((c) => c.name), ['bad', 'first', 'second']);

  // Deleting asks first.
  await page.click('[data-testid=qc-settings-item][data-name=first] [data-testid=qc-delete]');
  await page.click('.n-dialog .n-button:has-text("取消")');
  assert.equal((await hd.api.get('/api/quick-commands')).commands.length, 3);
  await page.click('[data-testid=qc-settings-item][data-name=first] [data-testid=qc-delete]');
  await page.click('.n-dialog .n-button:has-text("删除")');
  await page.waitForSelector('[data-testid=qc-settings-item][data-name=first]', { state: 'detached' });
  assert.deepEqual((await hd.api.get('/api/quick-commands')).commands.map((c) => c.name), ['bad', 'second']);
});

test('a guest is offered only the commands for all users and runs them on its quick connection', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const hd = await sharedHostdeck();
  await withCommands(t, hd, [
    { name: 'who', command: 'echo guest-ran-$((20+3)) as $(id -un)' },
    { name: 'secret', command: 'id', scope: 'admin' },
  ]);
  const { page } = await openPage(t, { hostdeck: hd, login: false });
  await page.addInitScript(() => localStorage.setItem('quick_commands_open', '1'));
  const q = new URLSearchParams({ hostname: rig.ssh.host, username: rig.ssh.user, password: rig.ssh.password, port: String(rig.ssh.port) });
  await page.goto('/?' + q);
  await page.click('[data-testid=quick-connect]'); // a link fills the form; a click connects
  await page.waitForURL(/\/workspace$/);
  await page.waitForSelector('[data-testid=terminal][data-status=connected]', { timeout: 30000 });
  await page.waitForSelector('[data-testid=quick-commands][data-loaded="1"]');
  assert.deepEqual(await page.$$eval('[data-testid=qc-item]', (els) => els.map((e) => e.dataset.name)), ['who']);
  assert.equal(await page.locator('[data-testid=qc-batch]').count(), 0, 'no saved servers to batch over');
  await page.click(`${item('who')} [data-testid=qc-online]`);
  await page.waitForSelector('[data-testid=qc-result][data-state=done]', { timeout: 40000 });
  assert.equal(await page.textContent('[data-testid=qc-output]'), `guest-ran-23 as ${rig.ssh.user}`);
});
