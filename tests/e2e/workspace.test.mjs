// The front end against the real binary and the rig's sshd: setup and login, the host list's forms,
// terminal tabs that survive reloads, the guest quick connection, the theme, and the terminal's errors.
import assert from 'node:assert/strict';
import {
  test,
  openPage,
  sharedHostdeck,
  startHostdeck,
  needRig,
  waitForTerminalText,
  PASSWORD,
  eventually,
} from './lib/index.mjs';

// The session check answers 401 before login; the browser logs that response as a console error.
const SESSION_401 = /status of 401/;

async function tabSids(page) {
  return page.$$eval('[data-testid=tab]', (els) => els.map((e) => e.dataset.sid));
}

async function waitConnected(page, sid) {
  await page.waitForSelector(`[data-testid=terminal][data-sid="${sid}"][data-status=connected]`, { timeout: 30000 });
}

// Types a command into the active terminal through the keyboard, as a person would.
async function typeInTerminal(page, sid, text) {
  await page.click(`[data-testid=terminal][data-sid="${sid}"]`);
  await page.keyboard.type(text);
}

// The login shell's process id, printed with a marker so it is found in the scroll-back.
async function shellPid(page, sid, tag) {
  await typeInTerminal(page, sid, `echo ${tag}=$$\n`);
  const text = await waitForTerminalText(page, sid, new RegExp(`^${tag}=(\\d+)$`, 'm'));
  return Number(text.match(new RegExp(`^${tag}=(\\d+)$`, 'm'))[1]);
}

async function savedServer(hd, rig, name) {
  const existing = (await hd.api.servers()).find((s) => s.name === name);
  return existing ?? hd.api.createServer(rig.serverPayload({ name }));
}

test('first-run setup, then a later login, each land on the requested page', async (t) => {
  const hd = await startHostdeck();
  t.after(() => hd.stop());
  // The wrong setup code below is answered 403, which the browser logs.
  const { page } = await openPage(t, { hostdeck: hd, login: false, allow: [SESSION_401, /status of 403 .*\/api\/setup\)/] });

  await page.goto('/workspace');
  await page.waitForURL((u) => u.pathname === '/adminqel' && u.searchParams.get('next') === '/workspace');
  // The code printed on the console is asked for first: without it, or with a wrong one, nothing is set.
  assert.match(hd.setupCode, /^[A-Z0-9]{4}-[A-Z0-9]{4}-[A-Z0-9]{4}$/);
  await page.fill('[data-testid=setup-password]', 'first-pass');
  await page.fill('[data-testid=setup-confirm]', 'first-pass');
  await page.fill('[data-testid=setup-code]', 'AAAA-AAAA-AAAA');
  await page.click('[data-testid=login-submit]');
  await page.waitForSelector('[data-testid=login-error]:has-text("设置码错误")');
  await page.fill('[data-testid=setup-code]', hd.setupCode.toLowerCase());
  await page.fill('[data-testid=setup-password]', 'abc');
  await page.fill('[data-testid=setup-confirm]', 'abc');
  await page.click('[data-testid=login-submit]');
  assert.equal(await page.textContent('[data-testid=login-error]'), '密码至少 4 位');
  await page.fill('[data-testid=setup-password]', 'first-pass');
  await page.fill('[data-testid=setup-confirm]', 'first-pasS');
  await page.click('[data-testid=login-submit]');
  assert.equal(await page.textContent('[data-testid=login-error]'), '两次输入的密码不一致');
  await page.fill('[data-testid=setup-confirm]', 'first-pass');
  await page.click('[data-testid=login-submit]');
  await page.waitForURL(/\/workspace$/);
  await page.waitForSelector('[data-testid=workspace][data-ready="1"]');

  // A new browser has no session: the login page asks for the password and honours "next".
  const second = await openPage(t, { hostdeck: hd, login: false, allow: [SESSION_401] });
  await second.page.goto('/login?next=/workspace');
  await second.page.waitForSelector('[data-testid=login-password]');
  await second.page.fill('[data-testid=login-password]', 'wrong-pass');
  await second.page.click('[data-testid=login-submit]');
  await second.page.waitForSelector('[data-testid=login-error]');
  assert.notEqual((await second.page.textContent('[data-testid=login-error]')).trim(), '');
  await second.page.fill('[data-testid=login-password]', 'first-pass');
  await second.page.click('[data-testid=login-submit]');
  await second.page.waitForURL(/\/workspace$/);
  await second.page.waitForSelector('[data-testid=workspace][data-ready="1"]');
});

test('a group and a server added through the forms appear in the host list and connect', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const hd = await sharedHostdeck();
  const { page } = await openPage(t, { hostdeck: hd });
  await page.goto('/workspace');
  await page.waitForSelector('[data-testid=workspace][data-ready="1"]');

  await page.click('[data-testid=add-group]');
  await page.fill('[data-testid=name-input]', 'prod-e2e');
  await page.click('[data-testid=name-save]');
  await page.waitForSelector('[data-testid=group-item][data-name="prod-e2e"]');

  await page.click('[data-testid=add-server]');
  await page.fill('[data-testid=server-name]', 'form-made');
  await page.fill('[data-testid=server-host]', rig.ssh.host);
  await page.fill('[data-testid=server-port]', String(rig.ssh.port));
  await page.fill('[data-testid=server-username]', rig.ssh.user);
  await page.click('[data-testid=server-save]');
  assert.equal(await page.textContent('[data-testid=server-error]'), '请输入密码');
  await page.fill('[data-testid=server-password]', rig.ssh.password);
  await page.click('[data-testid=server-save]');
  const item = page.locator('[data-testid=server-item][data-name="form-made"]');
  await item.waitFor();

  // Stored in the chosen group (the one just created is selected), with the secret never shown back.
  const stored = (await hd.api.servers()).find((s) => s.name === 'form-made');
  const group = (await hd.api.get('/api/groups')).groups.find((g) => g.name === 'prod-e2e');
  assert.equal(stored.group_id, group.id);
  assert.equal(stored.port, rig.ssh.port);
  assert.equal('password' in stored, false);

  await item.click();
  const [sid] = await tabSids(page);
  await waitConnected(page, sid);
  await typeInTerminal(page, sid, 'echo form-$((40+2))\n');
  await waitForTerminalText(page, sid, /^form-42$/m);
});

test('a server added with a jump host through the form connects through it, which then cannot be deleted', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const hd = await sharedHostdeck();
  const bastion = await savedServer(hd, rig, 'jump-bastion');
  const { page } = await openPage(t, { hostdeck: hd });
  await page.goto('/workspace');
  await page.waitForSelector('[data-testid=workspace][data-ready="1"]');

  await page.click('[data-testid=add-server]');
  await page.fill('[data-testid=server-name]', 'behind-jump');
  await page.fill('[data-testid=server-host]', rig.ssh.host);
  await page.fill('[data-testid=server-port]', String(rig.ssh.port));
  await page.fill('[data-testid=server-username]', rig.ssh.user);
  await page.fill('[data-testid=server-password]', rig.ssh.password);
  // The list shows only the options in view (many servers are saved by the other tests): filter it first.
  await page.click('[data-testid=server-jump]');
  await page.keyboard.type('jump-bastion');
  await page.locator('.n-base-select-option', { hasText: 'jump-bastion' }).click();
  // A proxy would reach the first hop only: the form says so and sends none.
  await page.waitForSelector('[data-testid=server-jump-hint]');
  assert.equal(await page.locator('[data-testid=server-proxy].n-base-selection--disabled, [data-testid=server-proxy] .n-base-selection--disabled').count(), 1);
  await page.click('[data-testid=server-save]');
  const item = page.locator('[data-testid=server-item][data-name="behind-jump"]');
  await item.waitFor();
  const stored = (await hd.api.servers()).find((s) => s.name === 'behind-jump');
  assert.equal(stored.jump_server_id, bastion.id);
  assert.equal(stored.proxy_id, null);

  await item.click();
  const [sid] = await tabSids(page);
  await waitConnected(page, sid);
  await typeInTerminal(page, sid, 'echo jumped-$((40+2))\n');
  await waitForTerminalText(page, sid, /^jumped-42$/m);

  // The jump host stays while a server is reached through it.
  await assert.rejects(hd.api.delete(`/api/servers/${bastion.id}`), (e) => e.status === 409 && /behind-jump/.test(e.message));
  await hd.api.delete(`/api/servers/${stored.id}`);
  await hd.api.delete(`/api/servers/${bastion.id}`);
});

test('two tabs come back after a reload with their screens, and each is its own shell', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const hd = await sharedHostdeck();
  await savedServer(hd, rig, 'reload-box');
  const { page } = await openPage(t, { hostdeck: hd });
  await page.goto('/workspace');
  const item = page.locator('[data-testid=server-item][data-name="reload-box"]');
  await item.click();
  // Opening it again focuses the same tab; "open in new tab" (double click) makes a second shell.
  await item.click();
  assert.equal((await tabSids(page)).length, 1);
  await item.dblclick();
  await page.waitForFunction(() => document.querySelectorAll('[data-testid=tab]').length === 2);
  const [a, b] = await tabSids(page);
  await waitConnected(page, b);
  const pidB = await shellPid(page, b, 'PIDB');
  await page.click(`[data-testid=tab][data-sid="${a}"]`);
  await waitConnected(page, a);
  const pidA = await shellPid(page, a, 'PIDA');
  assert.notEqual(pidA, pidB);

  await page.reload();
  await page.waitForSelector('[data-testid=workspace][data-ready="1"]');
  assert.deepEqual(await tabSids(page), [a, b]);
  await waitConnected(page, a);
  await waitForTerminalText(page, a, `PIDA=${pidA}`);
  await page.click(`[data-testid=tab][data-sid="${b}"]`);
  await waitConnected(page, b);
  await waitForTerminalText(page, b, `PIDB=${pidB}`);
  // The same shells, not new ones.
  assert.equal(await shellPid(page, b, 'AGAINB'), pidB);
});

test('closing a tab ends its own shell and leaves the other one working', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const hd = await sharedHostdeck();
  await savedServer(hd, rig, 'close-box');
  const { page } = await openPage(t, { hostdeck: hd });
  await page.goto('/workspace');
  const item = page.locator('[data-testid=server-item][data-name="close-box"]');
  await item.click();
  await item.dblclick();
  await page.waitForFunction(() => document.querySelectorAll('[data-testid=tab]').length === 2);
  const [a, b] = await tabSids(page);
  await waitConnected(page, b);
  const pidB = await shellPid(page, b, 'KEEP');
  await page.click(`[data-testid=tab][data-sid="${a}"]`);
  await waitConnected(page, a);
  const pidA = await shellPid(page, a, 'GONE');

  await page.click(`[data-testid=tab][data-sid="${a}"] [data-testid=tab-close]`);
  assert.deepEqual(await tabSids(page), [b]);
  // The closed tab's shell ends on the server; the other's stays and answers.
  await typeInTerminal(page, b, `for i in $(seq 100); do kill -0 ${pidA} 2>/dev/null || break; sleep 0.1; done; ` +
    `kill -0 ${pidA} 2>/dev/null && echo STILL || echo ENDED; kill -0 ${pidB} && echo ALIVE\n`);
  const text = await waitForTerminalText(page, b, /^(STILL|ENDED)$/m, { timeout: 20000 });
  assert.match(text, /^ENDED$/m);
  await waitForTerminalText(page, b, /^ALIVE$/m);
});

test('an ended login sends the page to log in, which returns to the workspace and its tab', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  // An instance of its own: the page shares its login with the instance's API client, which this ends.
  const hd = await startHostdeck({ password: PASSWORD });
  t.after(() => hd.stop());
  await hd.api.createServer(rig.serverPayload({ name: 'expiry-box' }));
  const { page } = await openPage(t, { hostdeck: hd, allow: [/status of 401/] });
  await page.goto('/workspace');
  await page.click('[data-testid=server-item][data-name="expiry-box"]');
  const [sid] = await tabSids(page);
  await waitConnected(page, sid);

  // The login ends (as when it expires); the next call the page makes (saving the theme) is refused.
  await page.evaluate(() => fetch('/api/logout', { method: 'POST', credentials: 'same-origin' }));
  await page.click('[data-testid=theme-toggle]');
  await page.waitForURL((u) => u.pathname === '/adminqel' && u.searchParams.get('next') === '/workspace');
  await page.fill('[data-testid=login-password]', PASSWORD);
  await page.click('[data-testid=login-submit]');
  await page.waitForURL(/\/workspace$/);
  await page.waitForSelector('[data-testid=workspace][data-ready="1"]');
  await page.waitForSelector(`[data-testid=tab][data-sid="${sid}"]`, { timeout: 10000 });
  assert.deepEqual(await tabSids(page), [sid]);
  await waitConnected(page, sid);
  await typeInTerminal(page, sid, 'echo back-$((2*3))\n');
  await waitForTerminalText(page, sid, /^back-6$/m);
  await page.context().close();
});

test('the quick connection from the start page: a wrong password on the form, then a guest tab', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const hd = await sharedHostdeck();
  // The refused try is answered 400, which the browser logs.
  const { page } = await openPage(t, { hostdeck: hd, login: false, allow: [/status of 400 .*\/api\/guest\/session\)/] });
  await page.goto('/');
  await page.fill('[data-testid=quick-host]', ` ${rig.ssh.host} `);
  await page.fill('[data-testid=quick-port]', String(rig.ssh.port));
  await page.fill('[data-testid=quick-user]', rig.ssh.user);
  // A wrong password is reported on the form, naming the refused login; no workspace opens.
  await page.fill('[data-testid=quick-password]', 'not-the-password');
  await page.click('[data-testid=quick-connect]');
  await page.waitForSelector('[data-testid=quick-error]');
  assert.equal(
    await page.textContent('[data-testid=quick-error]'),
    `验证失败: ${rig.ssh.host}:${rig.ssh.port} 拒绝了用户 ${rig.ssh.user} 的密码登录`,
  );
  assert.equal(new URL(page.url()).pathname, '/');
  await page.fill('[data-testid=quick-password]', rig.ssh.password);
  // Enter in the password field submits once: one tab, one session (it used to open two of each).
  await page.press('[data-testid=quick-password]', 'Enter');
  await page.waitForURL(/\/workspace$/);
  assert.equal(
    (await page.textContent('[data-testid=guest-note]')).trim(),
    '游客模式：通过快捷连接地址可直接连接终端，管理功能已隐藏。',
  );
  assert.equal(await page.locator('[data-testid=host-list]').count(), 0);
  const tabs = page.locator('[data-testid=tab]');
  assert.equal(await tabs.count(), 1);
  assert.equal((await tabs.first().textContent()).trim(), `${rig.ssh.user}@${rig.ssh.host}:${rig.ssh.port}`);
  const [sid] = await tabSids(page);
  await waitConnected(page, sid);
  await typeInTerminal(page, sid, 'echo guest-$((1+1))\n');
  await waitForTerminalText(page, sid, /^guest-2$/m);
  assert.equal(await tabs.count(), 1);

  // The token lived in the page only: a reload returns to the start page.
  await page.reload();
  await page.waitForURL((u) => new URL(u).pathname === '/');
  await page.waitForSelector('[data-testid=quick-connect]');
});

// A link can carry passwords: they leave the address bar at once, and nothing connects until the person
// clicks (a link someone else made must not open a session by itself).
test('a quick-connection link fills the form, leaves no secret in the address bar, and waits for a click', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const hd = await sharedHostdeck();
  // The refused connection is answered 502, which the browser logs.
  const { page } = await openPage(t, { hostdeck: hd, login: false, allow: [/status of 502 .*\/api\/guest\/session\)/] });
  const guestRequests = [];
  page.on('request', (r) => r.url().includes('/api/guest/session') && guestRequests.push(r.url()));
  const q = new URLSearchParams({
    hostname: rig.ssh.host,
    username: rig.ssh.user,
    password: rig.ssh.password,
    port: '70000', // out of range: the form falls back to 22, where nothing listens
  });
  await page.goto('/?' + q);
  await page.waitForFunction(() => location.search === '');
  assert.equal(await page.inputValue('[data-testid=quick-host]'), rig.ssh.host);
  assert.equal(await page.inputValue('[data-testid=quick-user]'), rig.ssh.user);
  assert.equal(await page.inputValue('[data-testid=quick-password]'), rig.ssh.password);
  assert.equal(await page.evaluate(() => location.href.includes('password')), false);
  await page.waitForTimeout(500);
  assert.deepEqual(guestRequests, [], 'connected without a click');
  assert.equal(new URL(page.url()).pathname, '/');
  // The click connects once; nothing listens on port 22 here, which the form says in its own words.
  await page.click('[data-testid=quick-connect]');
  await page.waitForSelector('[data-testid=quick-error]', { timeout: 30000 });
  assert.equal(guestRequests.length, 1);
  assert.equal(
    await page.textContent('[data-testid=quick-error]'),
    `主机连接失败: ${rig.ssh.host}:22 拒绝连接（该端口上没有服务在监听）`,
  );
  assert.equal(new URL(page.url()).pathname, '/');
});

// The reload comes right after the change, before its write-back can have gone out: the reloaded page keeps
// this browser's choice (not the server's older copy) and sends it itself.
test('the chosen theme survives a reload right after the change, and reaches the server and other browsers', async (t) => {
  const hd = await sharedHostdeck();
  const { page } = await openPage(t, { hostdeck: hd });
  await page.goto('/workspace');
  await page.waitForSelector('[data-testid=workspace][data-ready="1"]');
  const theme = () => page.evaluate(() => document.documentElement.dataset.theme);
  const serverHas = (want) => eventually(async () => (await hd.api.get('/api/ui/settings')).theme === want, `the server's theme is ${want}`);
  const start = await theme();
  const other = start === 'light' ? 'dark' : 'light';
  await page.click('[data-testid=theme-toggle]');
  await page.waitForFunction((want) => document.documentElement.dataset.theme === want, other);
  await page.reload();
  await page.waitForSelector('[data-testid=workspace][data-ready="1"]');
  await serverHas(other);
  assert.equal(await theme(), other);
  assert.equal(await page.evaluate(() => localStorage.getItem('theme')), other);
  await page.waitForFunction(() => localStorage.getItem('appearance_unsynced') === null);
  // Another browser (no local storage) takes it from the server.
  const fresh = await openPage(t, { hostdeck: hd });
  await fresh.page.goto('/workspace');
  await fresh.page.waitForFunction((want) => document.documentElement.dataset.theme === want, other);
  // And back, this time written back without a reload.
  await page.click('[data-testid=theme-toggle]');
  await serverHas(start);
});

test('Ctrl latched on the key bar turns c into byte 3, which interrupts the shell', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const hd = await sharedHostdeck();
  await savedServer(hd, rig, 'keys-box');
  const { page } = await openPage(t, { hostdeck: hd });
  const sent = [];
  page.on('websocket', (ws) =>
    ws.on('framesent', (f) => typeof f.payload !== 'string' && sent.push([...Buffer.from(f.payload)])),
  );
  await page.goto('/workspace');
  await page.click('[data-testid=server-item][data-name="keys-box"]');
  const [sid] = await tabSids(page);
  await waitConnected(page, sid);
  await typeInTerminal(page, sid, 'sleep 60; echo not-interrupted\n');
  await page.waitForTimeout(300);
  sent.length = 0;
  await page.click('[data-testid=key-ctrl]');
  assert.equal(await page.getAttribute('[data-testid=key-ctrl]', 'aria-pressed'), 'true');
  await page.keyboard.type('c');
  await page.waitForFunction(
    () => document.querySelector('[data-testid=key-ctrl]').getAttribute('aria-pressed') === 'false',
  );
  assert.deepEqual(sent, [[3]]);
  await typeInTerminal(page, sid, 'echo after-$((2*3))\n');
  const text = await waitForTerminalText(page, sid, /^after-6$/m);
  assert.doesNotMatch(text, /^not-interrupted$/m);

  // With Ctrl and Alt latched, the up key sends ESC [1;7A.
  sent.length = 0;
  await page.click('[data-testid=key-ctrl]');
  await page.click('[data-testid=key-alt]');
  await page.click('[data-testid=key-up]');
  assert.deepEqual(sent, [[...Buffer.from('\x1b[1;7A')]]);
});

test('a wrong server password names the refused login, offers editing the server, and is not tried again by itself', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const hd = await sharedHostdeck();
  await savedServer(hd, rig, 'wrong-pass');
  const bad = (await hd.api.servers()).find((s) => s.name === 'wrong-pass');
  await hd.api.put(`/api/servers/${bad.id}`, { ...rig.serverPayload({ name: 'wrong-pass' }), password: 'not-it' });
  const { page } = await openPage(t, { hostdeck: hd });
  await page.goto('/workspace');
  await page.click('[data-testid=server-item][data-name="wrong-pass"]');
  await page.waitForSelector('[data-testid=term-overlay]', { timeout: 30000 });
  assert.equal(
    await page.textContent('[data-testid=term-error]'),
    `验证失败: ${bad.host}:${bad.port} 拒绝了用户 ${bad.username} 的密码登录`,
  );
  const [sid] = await tabSids(page);
  assert.equal(await page.getAttribute(`[data-testid=tab][data-sid="${sid}"]`, 'data-status'), 'error');

  // "编辑服务器" opens the server's form right from the terminal.
  await page.click('[data-testid=term-edit-server]');
  await page.waitForSelector('[data-testid=server-form]');
  await page.keyboard.press('Escape');

  // Mend the password and reconnect: the same tab now reaches its shell.
  await hd.api.put(`/api/servers/${bad.id}`, rig.serverPayload({ name: 'wrong-pass' }));
  await page.click('[data-testid=term-reconnect]');
  await waitConnected(page, sid);
  await typeInTerminal(page, sid, 'echo mended\n');
  await waitForTerminalText(page, sid, /^mended$/m);
});

test('the tab menu disconnects, reconnects to the same shell and duplicates; a shell ended elsewhere says so', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const hd = await sharedHostdeck();
  const server = await savedServer(hd, rig, 'menu-box');
  const { page } = await openPage(t, { hostdeck: hd });
  await page.goto('/workspace');
  await page.click('[data-testid=server-item][data-name="menu-box"]');
  const [sid] = await tabSids(page);
  await waitConnected(page, sid);
  const pid = await shellPid(page, sid, 'MENU');
  const tab = page.locator(`[data-testid=tab][data-sid="${sid}"]`);
  const choose = async (label) => {
    await tab.click({ button: 'right' });
    await page.locator('.n-dropdown-option', { hasText: label }).click();
  };

  await choose('断开');
  await page.waitForSelector('[data-testid=term-overlay]');
  assert.equal(await page.textContent('[data-testid=term-error]'), '连接已断开');
  await choose('重连');
  await waitConnected(page, sid);
  assert.equal(await shellPid(page, sid, 'MENU2'), pid);

  await choose('复制标签');
  await page.waitForFunction(() => document.querySelectorAll('[data-testid=tab]').length === 2);
  const dup = (await tabSids(page)).find((s) => s !== sid);
  await waitConnected(page, dup);
  assert.notEqual(await shellPid(page, dup, 'DUP'), pid);

  // Ending the first shell from elsewhere reaches its tab as the server's message, with a way back.
  await hd.api.post('/api/terminal/close', { server_id: server.id, sid });
  await page.click(`[data-testid=tab][data-sid="${sid}"]`);
  await page.waitForSelector(`[data-testid=terminal][data-sid="${sid}"][data-status=error]`);
  assert.equal(await page.textContent('[data-testid=term-error] >> visible=true'), '远程会话已结束');
  await page.click('[data-testid=term-reconnect] >> visible=true');
  await waitConnected(page, sid);
  assert.notEqual(await shellPid(page, sid, 'FRESH'), pid);
});
