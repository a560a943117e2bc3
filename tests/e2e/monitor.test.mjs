// The monitor views against the real binary and the rig's sshd: the side bar's summary from the live stream
// (and how it recovers when the stream drops), the monitor page's overview graphs filling from the history,
// its tabs, and the process tab finding, detailing and ending a process this test started.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test, openPage, sharedHostdeck, needRig } from './lib/index.mjs';

const DROPPED = '监控连接断开，重连中…';

async function savedServer(hd, rig, name) {
  const existing = (await hd.api.servers()).find((s) => s.name === name);
  return existing ?? hd.api.createServer(rig.serverPayload({ name }));
}

// Sets general settings for one test and puts the old values back after it.
async function withSettings(t, hd, values) {
  const before = await hd.api.get('/api/settings');
  await hd.api.put('/api/settings', values);
  t.after(() => hd.api.put('/api/settings', Object.fromEntries(Object.keys(values).map((k) => [k, before[k] ?? '']))));
}

const summary = '[data-testid=monitor-summary]';

async function summaryFigures(page) {
  return page.$eval(summary, (el) => ({
    state: el.dataset.state,
    cpu: Number(el.querySelector('[data-testid=monitor-cpu]')?.dataset.value),
    cpuText: el.querySelector('[data-testid=monitor-cpu] b')?.textContent.trim(),
    mem: Number(el.querySelector('[data-testid=monitor-mem]')?.dataset.value),
    memText: el.querySelector('[data-testid=monitor-mem] b')?.textContent.trim(),
    processes: [...el.querySelectorAll('[data-testid=monitor-process]')].map((p) => Number(p.dataset.pid)),
    notice: el.querySelector('[data-testid=monitor-notice]')?.textContent.trim() ?? '',
  }));
}

function assertFigures(f) {
  assert.ok(f.cpu >= 0 && f.cpu <= 100, `cpu ${f.cpu}`);
  assert.ok(f.mem > 0 && f.mem <= 100, `memory ${f.mem}`);
  assert.match(f.cpuText, /^\d+\.\d%$/);
  assert.match(f.memText, /^\d+\.\d%$/);
  assert.ok(f.processes.length > 0 && f.processes.every((pid) => pid > 0), `processes ${f.processes}`);
}

test('the side-bar summary shows the server figures and processes, and recovers after the stream drops', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const hd = await sharedHostdeck();
  const server = await savedServer(hd, rig, 'mon-box');
  const { page } = await openPage(t, { hostdeck: hd });
  await page.goto('/workspace');
  await page.waitForSelector('[data-testid=workspace][data-ready="1"]');
  // No tab, no summary.
  assert.equal(await page.locator(summary).count(), 0);
  await page.click('[data-testid=server-item][data-name="mon-box"]');
  await page.waitForSelector(`${summary}[data-live="1"] [data-testid=monitor-process]`, { timeout: 30000 });
  const first = await summaryFigures(page);
  assertFigures(first);
  assert.equal(first.notice, '');

  // A process of the list opens its details, read from the server.
  const pid = first.processes[0];
  await page.click(`[data-testid=monitor-process][data-pid="${pid}"]`);
  await page.waitForSelector(`[data-testid=process-detail][data-pid="${pid}"][data-loading="0"]`);
  assert.ok((await page.textContent('[data-testid=process-command]')).trim().length > 0);
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-testid=process-detail]', { state: 'detached' });

  // Saving the server ends its streams; the summary says so, keeps its figures, and comes back by itself.
  await hd.api.put(`/api/servers/${server.id}`, rig.serverPayload({ name: 'mon-box' }));
  await page.waitForSelector(`${summary}[data-state=reconnecting]`, { timeout: 10000 });
  const dropped = await summaryFigures(page);
  assert.equal(dropped.notice, DROPPED);
  assert.ok(Number.isFinite(dropped.cpu) && dropped.processes.length > 0, 'the figures stay while reconnecting');
  await page.waitForSelector(`${summary}[data-state=live]`, { timeout: 30000 });
  await page.waitForFunction((sel) => !document.querySelector(`${sel} [data-testid=monitor-notice]`), summary);
  assertFigures(await summaryFigures(page));

  // Collapsing the side bar hides the summary.
  await page.click('.side-head button');
  await page.waitForSelector(summary, { state: 'detached' });
});

test('a guest sees the summary of the quick connection and opens its monitor page', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const hd = await sharedHostdeck();
  const { page } = await openPage(t, { hostdeck: hd, login: false });
  const q = new URLSearchParams({ hostname: rig.ssh.host, username: rig.ssh.user, password: rig.ssh.password, port: String(rig.ssh.port) });
  await page.goto('/?' + q);
  await page.click('[data-testid=quick-connect]'); // a link fills the form; a click connects
  await page.waitForURL(/\/workspace$/);
  await page.waitForSelector(`${summary}[data-server="0"][data-live="1"] [data-testid=monitor-process]`, { timeout: 30000 });
  assertFigures(await summaryFigures(page));

  await page.click('[data-testid=monitor-open-page]');
  await page.waitForURL(/\/monitor\/0$/);
  await page.waitForSelector('[data-testid=monitor-overview][data-live="1"]', { timeout: 30000 });
  assert.equal((await page.textContent('[data-testid=monitor-server-name]')).trim(), `${rig.ssh.user}@${rig.ssh.host}:${rig.ssh.port}`);
  // The token stays out of the address.
  assert.doesNotMatch(page.url(), /guest=/);
  await page.click('[data-testid=monitor-back]');
  await page.waitForURL(/\/workspace$/);
});

test('the monitor page: unknown tabs open the overview, whose graphs fill as samples arrive', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const hd = await sharedHostdeck();
  const server = await savedServer(hd, rig, 'mon-box');
  await withSettings(t, hd, { monitor_page_interval: '1' });
  const { page } = await openPage(t, { hostdeck: hd });

  await page.goto(`/monitor/${server.id}?tab=nope`);
  await page.waitForSelector('[data-testid=monitor-page][data-tab=overview]');
  assert.equal((await page.textContent('[data-testid=monitor-server-name]')).trim(), 'mon-box');
  assert.equal((await page.textContent('[data-testid=monitor-pace]')).trim(), '每 1 秒刷新');
  await page.waitForSelector('[data-testid=monitor-overview][data-live="1"]', { timeout: 30000 });

  // Each poll adds a sample to the server's history, and the graphs draw it.
  const samples = () => page.$eval('[data-testid=monitor-overview]', (el) => Number(el.dataset.samples));
  await page.waitForFunction(() => Number(document.querySelector('[data-testid=monitor-overview]')?.dataset.samples) >= 3, null, { timeout: 30000 });
  const before = await samples();
  await page.waitForFunction((n) => Number(document.querySelector('[data-testid=monitor-overview]')?.dataset.samples) > n, before, { timeout: 30000 });
  const after = await samples();
  for (const chart of ['chart-cpu', 'chart-mem', 'chart-net', 'chart-disk']) {
    const points = Number(await page.getAttribute(`[data-testid=${chart}]`, 'data-points'));
    assert.ok(points >= after, `${chart} has ${points} points for ${after} samples`);
    assert.equal(await page.locator(`[data-testid=${chart}] canvas`).count(), 1, `${chart} draws on a canvas`);
  }
  const history = await hd.api.get(`/api/servers/${server.id}/monitor/history`);
  assert.ok(history.series.length >= after);

  // The figures are this machine's: the rig's sshd runs here.
  const system = await page.textContent('[data-testid=overview-system]');
  assert.ok(system.includes(os.hostname()), system);
  assert.match(await page.textContent('[data-testid=overview-disks]'), /\//);

  // Tabs are written to the address, and the address opens them.
  await page.click('[data-testid=monitor-tab-docker]');
  await page.waitForURL(/[?&]tab=docker/);
  await page.waitForSelector('[data-testid=monitor-page][data-tab=docker] [data-testid=monitor-docker-tab]');
  await page.goto(`/monitor/${server.id}?tab=disk-mounts`);
  await page.waitForSelector('[data-testid=monitor-page][data-tab=disk-mounts] [data-testid=monitor-disk-tab][data-loaded="1"]');
});

// A copy of sleep under a name of its own, run as the rig's account (the user the server logs in as, so
// it may signal it).
function startProbe(t, rig) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'e2e-probe-'));
  const bin = path.join(dir, 'hdsummaryprobe');
  fs.copyFileSync('/bin/sleep', bin);
  fs.chmodSync(dir, 0o755);
  fs.chmodSync(bin, 0o755);
  const { uid, gid } = fs.statSync(path.join('/home', rig.ssh.user));
  const child = spawn(bin, ['600'], { uid, gid, stdio: 'ignore' });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  t.after(() => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  });
  return { pid: child.pid, bin, exited };
}

test('the process tab searches on the server, details a process and ends it after asking', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const hd = await sharedHostdeck();
  const server = await savedServer(hd, rig, 'mon-box');
  const probe = startProbe(t, rig);
  const { page } = await openPage(t, { hostdeck: hd });

  await page.goto(`/monitor/${server.id}?tab=process`);
  await page.waitForSelector('[data-testid=monitor-process-tab][data-loaded="1"] [data-testid=process-row]', { timeout: 30000 });
  const all = await page.locator('[data-testid=process-row]').count();
  assert.ok(all > 1);
  // The rig's login is not root: only its own processes offer the end buttons.
  const owners = await page.$$eval('[data-testid=process-row]', (rows) =>
    rows.map((r) => [r.dataset.user, !!r.querySelector('[data-testid=process-row-term]')]),
  );
  // ps shows a long name cut to its first characters and a "+".
  const own = (u) => u === rig.ssh.user || (u.endsWith('+') && rig.ssh.user.startsWith(u.slice(0, -1)));
  assert.ok(owners.some(([u]) => own(u)), 'no process of the login listed');
  assert.ok(owners.some(([u]) => !own(u)), 'no process of another user listed');
  for (const [user, ends] of owners) assert.equal(ends, own(user), `a process of ${user}`);

  await page.fill('[data-testid=process-search] input', 'hdsummaryprobe');
  await page.waitForSelector('[data-testid=monitor-process-tab][data-search=hdsummaryprobe]', { timeout: 30000 });
  const found = await page.$$eval('[data-testid=process-row]', (rows) => rows.map((r) => [Number(r.dataset.pid), r.dataset.command]));
  assert.ok(found.length >= 1 && found.length < all, `search kept ${found.length} of ${all}`);
  assert.ok(found.every(([, cmd]) => cmd.includes('hdsummaryprobe')), JSON.stringify(found));
  assert.ok(found.some(([pid]) => pid === probe.pid), `pid ${probe.pid} not in ${JSON.stringify(found)}`);

  const row = `[data-testid=process-row][data-pid="${probe.pid}"]`;
  await page.click(row);
  await page.waitForSelector(`[data-testid=process-detail][data-pid="${probe.pid}"][data-loading="0"]`);
  assert.equal((await page.textContent('[data-testid=process-command]')).trim(), `${probe.bin} 600`);

  // "结束" asks first, naming the process; cancelling leaves it running.
  await page.click('[data-testid=process-term]');
  const confirm = page.locator('.n-dialog').filter({ hasText: '结束进程' });
  await confirm.waitFor();
  const question = await confirm.textContent();
  assert.ok(question.includes('hdsummaryprobe') && question.includes(String(probe.pid)), question);
  await confirm.locator('.n-button', { hasText: '取消' }).click();
  await confirm.waitFor({ state: 'detached' });
  assert.equal(await Promise.race([probe.exited, new Promise((r) => setTimeout(() => r('running'), 500))]), 'running');

  await page.click('[data-testid=process-term]');
  await confirm.waitFor();
  await confirm.locator('.n-button', { hasText: /^\s*结束\s*$/ }).click();
  assert.deepEqual(await probe.exited, { code: null, signal: 'SIGTERM' });
  // The dialog closes and the list no longer holds it.
  await page.waitForSelector('[data-testid=process-detail]', { state: 'detached' });
  await page.waitForSelector(row, { state: 'detached', timeout: 30000 });
});

test('the connections tab says the network tool is missing, and that installing it needs root', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const nic = Object.keys(os.networkInterfaces()).find((n) => !n.startsWith('lo'));
  if (!nic) return t.skip('this machine has no network interface besides loopback');
  if (fs.existsSync('/usr/sbin/iftop') || fs.existsSync('/usr/bin/iftop')) return t.skip('iftop is installed here');
  const hd = await sharedHostdeck();
  const server = await savedServer(hd, rig, 'mon-box');
  const { page } = await openPage(t, { hostdeck: hd });

  await page.goto(`/monitor/${server.id}?tab=connections`);
  await page.waitForSelector('[data-testid=monitor-connections-tab]');
  await page.click('[data-testid=connections-nic]');
  await page.keyboard.type(nic);
  await page.keyboard.press('Enter');
  await page.waitForSelector(`[data-testid=monitor-connections-tab][data-nic="${nic}"]`);
  const error = page.locator('[data-testid=connections-error]');
  await error.waitFor({ timeout: 30000 });
  const said = await error.textContent();
  assert.match(said, /未安装网络工具 iftop/);
  // The rig's account is not root: no install is offered that the package manager would refuse, and the
  // page says why, naming the login.
  assert.doesNotMatch(said, /可一键安装/);
  assert.equal(await page.locator('[data-testid=connections-install]').count(), 0);
  assert.equal(
    (await page.textContent('[data-testid=connections-needs-root]')).trim(),
    `安装 iftop 需要 root 权限，当前登录用户 ${rig.ssh.user} 不是 root`,
  );
  assert.equal(fs.existsSync('/usr/sbin/iftop'), false);
});

test('the login log tab of a login that is not root says root is needed, with no counts shown as data', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const hd = await sharedHostdeck();
  const server = await savedServer(hd, rig, 'mon-box');
  // The rig has no firewall: the tab's ban list is answered 502, which the browser logs.
  const { page } = await openPage(t, { hostdeck: hd, allow: [/status of 502 .*\/(firewall|ssh-login-logs\/banned)\)$/] });
  await page.goto(`/monitor/${server.id}?tab=ssh-login-logs`);
  const notice = page.locator('[data-testid=logs-notice]');
  await notice.waitFor({ timeout: 60000 });
  assert.match((await notice.textContent()).trim(), new RegExp(`^读取 SSH 登录日志需要 root 权限，当前登录用户 ${rig.ssh.user} 不是 root`));
  assert.equal(await page.locator('[data-testid=logs-stats]').count(), 0);
});
