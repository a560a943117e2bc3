// The monitor page's administration tabs against the throw-away test machine (a Debian 12 guest reached as root
// by key): systemd services, root's crontab, the ufw firewall, and SSH login records with address bans. Every
// test puts back what it changed on the machine; all skip when there is no machine.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test, openPage, sharedHostdeck, needMachine, machineRoot } from './lib/index.mjs';

// A command as root in the guest; its standard output, or a failure carrying what it printed.
async function root(machine, cmd) {
  const r = await machineRoot(machine, cmd);
  if (r.code !== 0) throw new Error(`machine: ${cmd}: exit ${r.code}: ${r.stderr || r.stdout}`);
  return r.stdout;
}

// Polls `check` until it holds.
async function until(what, check, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

// The machine as a saved server: root by its key, or another account by password.
async function machineServer(hd, machine, name, user = 'root', password) {
  const existing = (await hd.api.servers()).find((s) => s.name === name);
  if (existing) return existing;
  return hd.api.createServer({
    name,
    host: machine.host,
    port: machine.port,
    username: user,
    ...(password === undefined
      ? { auth_type: 'key', key: fs.readFileSync(machine.root_key, 'utf8'), password: '' }
      : { auth_type: 'password', password, key: '' }),
    group_id: null,
    proxy_id: null,
  });
}

// The question dialog with this title; `answer` clicks one of its buttons.
function question(page, title) {
  const dialog = page.locator('.n-dialog').filter({ hasText: title });
  return {
    dialog,
    text: async () => (await dialog.textContent()).trim(),
    answer: async (button) => {
      await dialog.locator('.n-button', { hasText: new RegExp(`^\\s*${button}\\s*$`) }).click();
      await dialog.waitFor({ state: 'detached' });
    },
  };
}

// ufw enabled for a test, with SSH let in first so the test's own connections stay; put back as it was.
async function ufwOnFor(t, machine) {
  const added = await root(machine, 'ufw show added');
  const hadSSH = /^ufw allow 22\/tcp$/m.test(added);
  await root(machine, 'ufw allow 22/tcp && ufw --force enable');
  t.after(() => root(machine, `ufw --force disable${hadSSH ? '' : ' && ufw delete allow 22/tcp'}`));
}

test('services: the list, a restart after the question, status and journal, and a refusal shown as the server gave it', async (t) => {
  const machine = await needMachine(t);
  if (!machine) return;
  const hd = await sharedHostdeck();
  const server = await machineServer(hd, machine, 'admin-box');
  const { page } = await openPage(t, { hostdeck: hd });

  await page.goto(`/monitor/${server.id}?tab=services`);
  await page.waitForSelector('[data-testid=service-row][data-name="ssh.service"][data-active=active]', { timeout: 30000 });

  // Filters and search work on the listed units.
  await page.click('[data-testid=services-filter-active]');
  const active = await page.$$eval('[data-testid=service-row]', (rows) => rows.map((r) => r.dataset.active));
  assert.ok(active.length > 0 && active.every((a) => ['active', 'activating', 'reloading'].includes(a)), active.join());
  await page.fill('[data-testid=services-search] input', 'CRON');
  await page.waitForFunction(() => [...document.querySelectorAll('[data-testid=service-row]')].map((r) => r.dataset.name).join() === 'cron.service');

  // Restarting asks first, naming the unit; declining leaves it alone.
  const pid = async () => (await root(machine, 'systemctl show -p MainPID --value cron.service')).trim();
  const before = await pid();
  const row = '[data-testid=service-row][data-name="cron.service"]';
  await page.click(`${row} [data-testid=service-restart]`);
  const restart = question(page, '重启服务');
  assert.match(await restart.text(), /cron\.service/);
  await restart.answer('取消');
  assert.equal(await pid(), before);
  await page.click(`${row} [data-testid=service-restart]`);
  await restart.answer('重启');
  await until('a new main process of cron', async () => !['0', before].includes(await pid()));

  // The side sheet: the status text, then the last lines of the journal.
  await page.click(`${row} [data-testid=service-open]`);
  const status = page.locator('[data-testid=sheet-status][data-loading="0"]');
  await status.waitFor();
  assert.match(await status.textContent(), /cron\.service[\s\S]*Active: active \(running\)/);
  await page.click('[data-testid=sheet-view-logs]');
  await page.fill('[data-testid=sheet-log-tail] input', '5');
  await page.click('[data-testid=sheet-reread]');
  // The re-read, not the lines shown before it (which hold the same message): at most the lines asked for.
  await page.waitForFunction(() => {
    const el = document.querySelector('[data-testid=sheet-logs][data-loading="0"]');
    return el && /Started .*cron/.test(el.textContent) && el.textContent.trim().split('\n').length <= 6;
  });
  const lines = (await page.textContent('[data-testid=sheet-logs]')).trim().split('\n');
  assert.ok(lines.length >= 1 && lines.length <= 6, `5 journal lines asked, ${lines.length} shown`);
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-testid=service-sheet]', { state: 'detached' });

  // An account without rights: systemd's own refusal comes back, cron keeps running.
  const user = await machineServer(hd, machine, 'admin-box-opsuser', 'opsuser', machine.users.opsuser);
  const refused = await openPage(t, { hostdeck: hd, allow: [/status of 502 .*\/services\/cron\.service\/action/] });
  await refused.page.goto(`/monitor/${user.id}?tab=services`);
  await refused.page.click(`${row} [data-testid=service-stop]`, { timeout: 30000 });
  await question(refused.page, '停止服务').answer('停止');
  const error = refused.page.locator('[data-testid=services-action-error]');
  await error.waitFor({ timeout: 30000 });
  assert.match(await error.textContent(), /^\s*服务操作失败: .*(authentication|Access denied|Permission)/is);
  assert.equal((await root(machine, 'systemctl is-active cron.service')).trim(), 'active');
});

test('cron: lines numbered as stored, add with quotes verbatim, edit, the quote refusal, delete after the question', async (t) => {
  const machine = await needMachine(t);
  if (!machine) return;
  const hd = await sharedHostdeck();
  const server = await machineServer(hd, machine, 'admin-box');

  // Root's crontab is put back as it was: absent, or its exact bytes.
  const had = await machineRoot(machine, 'crontab -l');
  t.after(() =>
    had.code === 0
      ? root(machine, `echo ${Buffer.from(had.stdout).toString('base64')} | base64 -d | crontab -`)
      : machineRoot(machine, 'crontab -r'),
  );
  const fixture = ['# hostdeck browser test', '', 'MAILTO=root', '*/10 * * * * /bin/true'];
  await root(machine, `echo ${Buffer.from(fixture.join('\n') + '\n').toString('base64')} | base64 -d | crontab -`);
  const crontab = async () => (await root(machine, 'crontab -l')).replace(/\n$/, '').split('\n');

  const { page } = await openPage(t, { hostdeck: hd });
  await page.goto(`/monitor/${server.id}?tab=cron`);
  await page.waitForSelector('[data-testid=monitor-cron-tab][data-loaded="1"][data-count="4"]', { timeout: 30000 });
  const rows = () => page.$$eval('[data-testid=cron-row]', (rs) => rs.map((r) => [Number(r.dataset.n), r.dataset.kind, r.dataset.line]));
  assert.deepEqual(await rows(), [
    [1, 'comment', fixture[0]],
    [2, 'blank', ''],
    [3, 'env', 'MAILTO=root'],
    [4, 'job', '*/10 * * * * /bin/true'],
  ]);

  // A line holding single quotes and a command substitution is stored as typed.
  const quoted = `0 4 * * * echo 'it'"'"'s' "$(date +%F)" > /dev/null`;
  await page.click('[data-testid=cron-add]');
  await page.fill('[data-testid=cron-line] textarea', 'first\nsecond');
  assert.equal((await page.textContent('[data-testid=cron-problem]')).trim(), '任务内容不能包含换行');
  await page.fill('[data-testid=cron-line] textarea', quoted);
  assert.equal((await page.textContent('[data-testid=cron-problem]')).trim(), '');
  await page.click('[data-testid=cron-save]');
  await page.waitForSelector('[data-testid=monitor-cron-tab][data-count="5"]');
  await page.waitForSelector('[data-testid=cron-editor]', { state: 'detached' });
  assert.deepEqual((await rows())[4], [5, 'job', quoted]);
  assert.deepEqual(await crontab(), [...fixture, quoted]);

  // Editing that line is refused in the page: the server could not write a single quote back.
  await page.click('[data-testid=cron-row][data-n="5"] [data-testid=cron-edit]');
  assert.equal((await page.textContent('[data-testid=cron-problem]')).trim(), '修改内容不能包含单引号（后端限制）。');
  assert.equal(await page.isDisabled('[data-testid=cron-save]'), true);
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-testid=cron-editor]', { state: 'detached' });

  // Another line is edited in place; double quotes and backslashes stay as typed.
  const edited = String.raw`*/15 * * * * /bin/echo "edited \ ok"`;
  await page.click('[data-testid=cron-row][data-n="4"] [data-testid=cron-edit]');
  assert.equal(await page.inputValue('[data-testid=cron-line] textarea'), fixture[3]);
  await page.fill('[data-testid=cron-line] textarea', edited);
  await page.click('[data-testid=cron-save]');
  await page.waitForFunction((line) => document.querySelector('[data-testid=cron-row][data-n="4"]')?.dataset.line === line, edited);
  assert.deepEqual(await crontab(), [...fixture.slice(0, 3), edited, quoted]);

  // Deleting asks first, showing the line.
  await page.click('[data-testid=cron-row][data-n="5"] [data-testid=cron-delete]');
  const del = question(page, '删除定时任务');
  await del.dialog.waitFor();
  assert.equal(await del.dialog.locator('[data-testid=admin-confirm-code]').textContent(), quoted);
  await del.answer('删除');
  await page.waitForSelector('[data-testid=monitor-cron-tab][data-count="4"]');
  assert.deepEqual(await crontab(), [...fixture.slice(0, 3), edited]);
});

test('firewall: ufw opens 8080/tcp with a comment, lists it, deletes it, starts and stops after asking', async (t) => {
  const machine = await needMachine(t);
  if (!machine) return;
  const hd = await sharedHostdeck();
  const server = await machineServer(hd, machine, 'admin-box');
  assert.match(await root(machine, 'ufw status'), /Status: inactive/, 'the machine starts with ufw off');
  const added = await root(machine, 'ufw show added');
  const hadSSH = /^ufw allow 22\/tcp$/m.test(added);
  t.after(() => root(machine, `ufw --force disable; ufw delete allow 8080/tcp; ${hadSSH ? 'true' : 'ufw delete allow 22/tcp'}`));

  const { page } = await openPage(t, { hostdeck: hd });
  const tab = '[data-testid=monitor-firewall-tab]';
  await page.goto(`/monitor/${server.id}?tab=firewall`);
  await page.waitForSelector(`${tab}[data-loaded="1"][data-backend=ufw][data-status=inactive]`, { timeout: 30000 });

  // The ports field reads what the server reads, before anything is sent.
  await page.fill('[data-testid=firewall-ports] input', '80, 443，8000-8100');
  assert.equal((await page.textContent('[data-testid=firewall-preview]')).trim(), '将放行 80, 443, 8000-8100 / tcp');
  await page.fill('[data-testid=firewall-ports] input', '90-80');
  assert.equal((await page.textContent('[data-testid=firewall-preview]')).trim(), '端口范围起点不能大于终点: "90-80"');
  assert.equal(await page.isDisabled('[data-testid=firewall-open]'), true);

  // SSH first, then start: the question warns that unopened ports are cut off.
  await page.fill('[data-testid=firewall-ports] input', '22');
  await page.click('[data-testid=firewall-open]');
  // The field empties once the server has taken it.
  await page.waitForFunction(() => document.querySelector('[data-testid=firewall-ports] input').value === '');
  await page.click('[data-testid=firewall-start]');
  const start = question(page, '启动防火墙');
  assert.match(await start.text(), /新入站连接会被阻断/);
  await start.answer('启动');
  await page.waitForSelector(`${tab}[data-status=active] [data-testid=firewall-rule][data-port="22"][data-proto=tcp]`, { timeout: 30000 });

  await page.fill('[data-testid=firewall-ports] input', '8080');
  await page.fill('[data-testid=firewall-comment] input', 'hd e2e web');
  await page.click('[data-testid=firewall-open]');
  const rule = page.locator('[data-testid=firewall-rule][data-port="8080"][data-proto=tcp]');
  await rule.waitFor({ timeout: 30000 });
  assert.match(await rule.textContent(), /hd e2e web/);
  assert.match(await root(machine, 'ufw status'), /^8080\/tcp\s+ALLOW\s+Anywhere\s+# hd e2e web$/m);

  await rule.locator('[data-testid=firewall-rule-delete]').click();
  const del = question(page, '删除放行规则');
  assert.match(await del.text(), /8080\/tcp/);
  await del.answer('删除');
  await rule.waitFor({ state: 'detached', timeout: 30000 });
  assert.doesNotMatch(await root(machine, 'ufw status'), /8080/);

  await page.click('[data-testid=firewall-stop]');
  await question(page, '停止防火墙').answer('停止');
  await page.waitForSelector(`${tab}[data-status=inactive]`, { timeout: 30000 });
  assert.match(await root(machine, 'ufw status'), /Status: inactive/);
});

test('firewall: a server where none is found says so and offers the install, which runs with its progress', async (t) => {
  const machine = await needMachine(t);
  if (!machine) return;
  const hd = await sharedHostdeck();
  const server = await machineServer(hd, machine, 'admin-box');
  // Hide the three tools from `command -v` (moved aside), and put them back after.
  const tools = (await root(machine, 'command -v ufw firewall-cmd iptables')).trim().split('\n');
  assert.equal(tools.length, 3, tools.join());
  const unhide = () => machineRoot(machine, tools.map((f) => `[ -e ${f}.hidden ] && mv ${f}.hidden ${f}`).join('; '));
  t.after(unhide);
  await root(machine, tools.map((f) => `mv ${f} ${f}.hidden`).join(' && '));

  const { page } = await openPage(t, { hostdeck: hd, allow: [/status of 502 .*\/firewall\)?$/] });
  await page.goto(`/monitor/${server.id}?tab=firewall`);
  const missing = page.locator('[data-testid=firewall-missing]');
  await missing.waitFor({ timeout: 30000 });
  assert.match(await missing.textContent(), /未检测到可用的防火墙（ufw \/ firewalld \/ iptables）/);

  // Installing asks first; Debian gets ufw from the machine's own repository. The progress line shows while
  // the request runs, which may be a fraction of a second here: the page notes whether it was ever there.
  await page.evaluate(() => {
    const seen = (window.__installProgress = []);
    new MutationObserver(() => {
      const el = document.querySelector('[data-testid=firewall-install-progress]');
      if (el) seen.push(el.textContent.trim());
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
  await page.click('[data-testid=firewall-install]');
  const install = question(page, '安装防火墙');
  assert.match(await install.text(), /可能需要几分钟/);
  await install.answer('安装');
  await page.waitForSelector('[data-testid=firewall-installed]', { timeout: 150000 });
  const progress = await page.evaluate(() => window.__installProgress);
  assert.ok(progress.length > 0 && progress.every((p) => /^已用 \d+ 秒/.test(p)), JSON.stringify(progress));
  assert.match(await page.textContent('[data-testid=firewall-installed]'), /已安装 ufw/);
  // The package was there all along, so its tool comes back only with the files: then it is found again.
  await unhide();
  await page.click('[data-testid=firewall-redetect]');
  await page.waitForSelector('[data-testid=monitor-firewall-tab][data-backend=ufw]', { timeout: 30000 });
});

test('login logs: a failed login from here is listed with its user; an address is banned and unbanned after asking; a non-root account is told why it sees none', async (t) => {
  const machine = await needMachine(t);
  if (!machine) return;
  const hd = await sharedHostdeck();
  const server = await machineServer(hd, machine, 'admin-box');

  // A user the machine does not know, unique to this run, tries a password from this host.
  const stranger = `hde2e${Date.now().toString(36)}`;
  const wrong = await machineServer(hd, machine, `admin-box-${stranger}`, stranger, 'not-the-password');
  const tried = await hd.api.request('POST', `/api/servers/${wrong.id}/test`, {});
  assert.ok(tried.status !== 200 || tried.body.ok === false, JSON.stringify(tried.body));

  // A rotated log to pick, and ufw on so bans are enforced and listed.
  t.after(() => machineRoot(machine, 'rm -f /var/log/auth.log.1'));
  await root(machine, 'cp /var/log/auth.log /var/log/auth.log.1');
  await ufwOnFor(t, machine);
  const ip = '203.0.113.7';
  t.after(() => machineRoot(machine, `ufw delete deny from ${ip} to any`));

  const { page } = await openPage(t, { hostdeck: hd });
  const tab = '[data-testid=monitor-login-logs-tab]';
  await page.goto(`/monitor/${server.id}?tab=ssh-login-logs`);
  await page.waitForSelector(`${tab}[data-loaded="1"][data-loading="0"]`, { timeout: 60000 });
  // A forced collection, in case an earlier answer is cached.
  await page.click('[data-testid=logs-refresh]');
  const mine = `[data-testid=login-row][data-user="${stranger}"]`;
  await page.waitForSelector(mine, { timeout: 60000 });
  const found = await page.$$eval(mine, (rs) => rs.map((r) => [r.dataset.ip, r.dataset.success]));
  assert.ok(found.every(([from, ok]) => machine.client_addresses.includes(from) && ok === '0'), JSON.stringify(found));
  assert.match(await page.textContent('[data-testid=logs-stats]'), /次成功[\s\S]*次失败[\s\S]*来源 /);

  // Only failures, then only successes: the counts stay those of the whole window.
  const shown = (part) => page.waitForFunction(([sel, p]) => document.querySelector(sel)?.dataset.query.includes(p), [tab, part], { timeout: 60000 });
  const stats = await page.textContent('[data-testid=logs-stats]');
  const choose = async (select, option) => {
    await page.click(`[data-testid=${select}]`);
    await page.click(`.n-base-select-option:has-text("${option}")`);
  };
  await choose('logs-status', '失败');
  await shown('status=fail');
  assert.deepEqual([...new Set(await page.$$eval('[data-testid=login-row]', (rs) => rs.map((r) => r.dataset.success)))], ['0']);
  assert.ok(await page.locator(mine).count() > 0);
  assert.equal(await page.textContent('[data-testid=logs-stats]'), stats);
  await choose('logs-status', '成功');
  await shown('status=success');
  assert.deepEqual([...new Set(await page.$$eval('[data-testid=login-row]', (rs) => rs.map((r) => r.dataset.success)))], ['1']);

  // The archive: that rotated file is read instead of the live logs, and holds the attempt too.
  await choose('logs-status', '全部');
  await choose('logs-archive', 'auth.log.1');
  await shown('archive=auth.log.1');
  assert.match(await page.textContent('[data-testid=logs-stats]'), /来源 auth\.log\.1/);
  await page.waitForSelector(mine);

  // Banning asks first, warning about one's own address; the banned list then holds it, and ufw denies it.
  await page.fill('[data-testid=ban-ip] input', ip);
  await page.click('[data-testid=ban-submit]');
  const ban = question(page, '封禁地址');
  assert.equal(await ban.dialog.locator('[data-testid=admin-confirm-code]').textContent(), ip);
  assert.match(await ban.text(), /自己.*锁在外面/);
  await ban.answer('封禁');
  await page.waitForSelector(`[data-testid=banned-ip][data-ip="${ip}"]`, { timeout: 30000 });
  assert.match(await root(machine, 'ufw status'), new RegExp(`^Anywhere\\s+DENY\\s+${ip.replaceAll('.', '\\.')}\\s*$`, 'm'));

  await page.click(`[data-testid=banned-ip][data-ip="${ip}"] [data-testid=banned-unban]`);
  await question(page, '解封地址').answer('解封');
  await page.waitForSelector(`[data-testid=banned-ip][data-ip="${ip}"]`, { state: 'detached', timeout: 30000 });
  assert.doesNotMatch(await root(machine, 'ufw status'), new RegExp(ip.replaceAll('.', '\\.')));

  // An account that may not read the logs gets the server's notice, not a broken page.
  const user = await machineServer(hd, machine, 'admin-box-opsuser', 'opsuser', machine.users.opsuser);
  await page.goto(`/monitor/${user.id}?tab=ssh-login-logs`);
  const notice = page.locator('[data-testid=logs-notice]');
  await notice.waitFor({ timeout: 60000 });
  assert.equal(
    (await notice.textContent()).trim(),
    '读取 SSH 登录日志需要 root 权限，当前登录用户 opsuser 不是 root（权限不足，请使用root权限登录）',
  );
  // No counts are shown as if none had logged in.
  assert.equal(await page.locator('[data-testid=logs-stats]').count(), 0);
});

test('a guest reaches the administration tabs of the quick connection', async (t) => {
  const machine = await needMachine(t);
  if (!machine) return;
  const hd = await sharedHostdeck();
  const { page } = await openPage(t, { hostdeck: hd, login: false });
  const q = new URLSearchParams({
    hostname: machine.host,
    username: 'root',
    port: String(machine.port),
    auth_type: 'key',
    key: fs.readFileSync(machine.root_key, 'utf8'),
  });
  await page.goto('/?' + q);
  await page.click('[data-testid=quick-connect]'); // a link fills the form; a click connects
  await page.waitForURL(/\/workspace$/);
  await page.waitForSelector('[data-testid=monitor-summary][data-server="0"][data-live="1"]', { timeout: 30000 });
  await page.click('[data-testid=monitor-open-page]');
  await page.waitForURL(/\/monitor\/0$/);
  await page.click('[data-testid=monitor-tab-services]');
  await page.waitForSelector('[data-testid=service-row][data-name="ssh.service"]', { timeout: 30000 });
  await page.click('[data-testid=monitor-tab-cron]');
  await page.waitForSelector('[data-testid=monitor-cron-tab][data-loaded="1"]', { timeout: 30000 });
  await page.click('[data-testid=monitor-tab-firewall]');
  await page.waitForSelector('[data-testid=monitor-firewall-tab][data-backend=ufw]', { timeout: 30000 });
  assert.doesNotMatch(page.url(), /guest=/);
});
