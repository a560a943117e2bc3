// The plugin pages against the real binary and the rig's sshd: a plugin written in the editor runs a command
// on the server through its frame and the bridge; a hostile plugin, sandboxed, reaches neither the API nor
// the workspace, and the relay refuses what the bridge would not call; changing the target server closes the old plugin session
// before the frame loads again with a new one; the order set by dragging is saved without touching the
// plugins' code; a binary file survives saving (and a rename) byte for byte; export of the checked plugins
// and import of that archive; deleting asks first; a browser without a session logs in and comes back.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test, openPage, sharedHostdeck, needRig, PASSWORD } from './lib/index.mjs';

async function savedServer(hd, rig, name) {
  const existing = (await hd.api.servers()).find((s) => s.name === name);
  return existing ?? hd.api.createServer(rig.serverPayload({ name }));
}

// The pages a test opened on the plugin pages. They are closed before the test's plugins are deleted (the
// deletions' hooks were added first, so they run first): a page still open would load a deleted plugin
// and report its 404.
const testPages = new WeakMap();
async function closePages(t) {
  for (const page of testPages.get(t) ?? []) await page.close().catch(() => {});
}

// A plugin made through the API for one test, deleted after it.
async function makePlugin(t, hd, fields) {
  const p = await hd.api.post('/api/plugins', { description: '', ...fields });
  t.after(async () => {
    await closePages(t);
    await hd.api.request('DELETE', `/api/plugins/${p.id}`);
  });
  return p;
}

// Deletes, after the test, every plugin whose name starts with the test's tag (those made in the page).
function forgetTagged(t, hd, tag) {
  t.after(async () => {
    await closePages(t);
    for (const p of (await hd.api.get('/api/plugins')).plugins) {
      if (p.name.startsWith(tag)) await hd.api.request('DELETE', `/api/plugins/${p.id}`);
    }
  });
}

// An exchange with raw bytes in and out, as the logged-in API client.
async function raw(hd, method, urlPath, body) {
  const headers = { Origin: hd.url, Cookie: [...hd.api.cookies].map(([k, v]) => `${k}=${v}`).join('; ') };
  const res = await fetch(hd.url + urlPath, { method, headers, body });
  return { status: res.status, bytes: Buffer.from(await res.arrayBuffer()) };
}

async function putFile(hd, id, file, bytes) {
  const r = await raw(hd, 'PUT', `/api/plugins/${id}/file?path=${encodeURIComponent(file)}`, bytes);
  assert.equal(r.status, 200, `PUT ${file}: ${r.bytes}`);
}

async function fileBytes(hd, id, file) {
  const r = await raw(hd, 'GET', `/api/plugins/${id}/${file.split('/').map(encodeURIComponent).join('/')}`);
  return r.status === 200 ? r.bytes : null;
}

async function openPlugins(t, hd, where, allow = []) {
  const { page } = await openPage(t, { hostdeck: hd, allow });
  testPages.set(t, [...(testPages.get(t) ?? []), page]);
  await page.goto(where);
  await page.waitForSelector('[data-testid=plugins-page][data-ready="1"]');
  return page;
}

const item = (name) => `[data-testid=plugin-item][data-name="${name}"]`;
const shownNames = (page, tag) =>
  page.$$eval('[data-testid=plugin-item]', (els, t) => els.map((e) => e.dataset.name).filter((n) => n.startsWith(t)), tag);

// A page that runs one command through the bridge and shows what came back.
const RUNNER = `<!doctype html>
<html><body>
<pre id="out">waiting</pre>
<script src="/api/plugins/bridge.js"></script>
<script>
  const out = document.getElementById('out');
  QELMAR.command.run(QELMAR.currentServerId, 'echo plugin-$((6*7)) on $(id -un)').then(
    (r) => { out.textContent = 'output=' + r.output.trim() + ' error=' + r.error; },
    (e) => { out.textContent = 'failed=' + e.message; },
  );
</script>
</body></html>
`;

async function frameOutput(page) {
  const out = page.frameLocator('[data-testid=plugin-frame]').locator('#out');
  await out.filter({ hasNotText: 'waiting' }).waitFor({ timeout: 40000 });
  return (await out.textContent()).trim();
}

test('a plugin written in the editor runs a command on the server through its frame', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const hd = await sharedHostdeck();
  const server = await savedServer(hd, rig, 'plg-box');
  const tag = `edit-${randomUUID().slice(0, 8)}`;
  forgetTagged(t, hd, tag);
  const page = await openPlugins(t, hd, `/plugins/${server.id}`);
  await page.waitForSelector('[data-testid=plugins-page][data-session-state=open]', { timeout: 30000 });

  await page.click('[data-testid=plugin-new]');
  const editor = page.locator('[data-testid=plugin-editor]');
  // A new plugin starts with a page that loads the bridge.
  await editor.locator('.cm-content').waitFor();
  assert.match(await editor.locator('.cm-content').innerText(), /<script src="\/api\/plugins\/bridge\.js"><\/script>/);

  // The fields are checked before anything is sent.
  await editor.locator('[data-testid=plugin-editor-save]').click();
  assert.equal((await editor.locator('[data-testid=plugin-editor-status]').textContent()).trim(), '插件名称不能为空且最长 64 字符');

  await editor.locator('[data-testid=plugin-name]').fill(`${tag} runner`);
  await editor.locator('[data-testid=plugin-description]').fill('runs one command');
  await editor.locator('.cm-content').click();
  await page.keyboard.press('Control+A');
  await page.keyboard.insertText(RUNNER);
  // A second file, with a path the server would refuse first.
  await editor.locator('[data-testid=plugin-file-add]').click();
  await page.fill('[data-testid=file-name-input]', '../outside.js');
  await page.click('[data-testid=file-name-save]');
  assert.equal((await page.textContent('[data-testid=file-name-error]')).trim(), '文件路径不合法');
  await page.fill('[data-testid=file-name-input]', 'js\\util.js');
  await page.click('[data-testid=file-name-save]');
  await editor.locator('[data-testid=plugin-file][data-path="js/util.js"]').waitFor();
  await editor.locator('.cm-content').click();
  await page.keyboard.insertText('export const answer = 42\n');

  await editor.locator('[data-testid=plugin-editor-save]').click();
  await page.waitForFunction(() => document.querySelector('[data-testid=plugin-editor-status]')?.textContent === '已保存');
  const id = await editor.getAttribute('data-plugin');
  assert.match(id, /^plg-[0-9a-f]{24}$/);
  const stored = await hd.api.get(`/api/plugins/${id}`);
  assert.equal(stored.name, `${tag} runner`);
  assert.equal(stored.description, 'runs one command');
  assert.equal(stored.code, RUNNER);
  assert.deepEqual((await hd.api.get(`/api/plugins/${id}/files`)).files, ['index.html', 'js/util.js']);
  assert.equal((await fileBytes(hd, id, 'js/util.js')).toString(), 'export const answer = 42\n');
  await editor.locator('[data-testid=plugin-editor-close]').click();
  await editor.waitFor({ state: 'detached' });

  // The new plugin is shown, and its page reached the server through the page's session.
  const frame = page.locator('[data-testid=plugin-frame]');
  assert.equal(await frame.getAttribute('data-plugin'), id);
  const sid = await page.getAttribute('[data-testid=plugins-page]', 'data-session');
  assert.match(sid, /^plgs-[0-9a-f]{32}$/);
  const src = new URL(await frame.getAttribute('src'), hd.url);
  assert.match(src.pathname, /^\/api\/plugins\/frame\/[0-9a-f]{32}\/index\.html$/);
  assert.equal(await frame.getAttribute('sandbox'), 'allow-scripts allow-forms allow-popups allow-modals');
  assert.equal(src.searchParams.get('server_id'), String(server.id));
  assert.equal(src.searchParams.get('session_id'), sid);
  assert.equal(await frameOutput(page), `output=plugin-42 on ${rig.ssh.user} error=`);
});

test('changing the target server closes the old session before the frame loads with a new one', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const hd = await sharedHostdeck();
  const a = await savedServer(hd, rig, 'plg-a');
  const b = await savedServer(hd, rig, 'plg-b');
  const tag = `switch-${randomUUID().slice(0, 8)}`;
  const plugin = await makePlugin(t, hd, { name: `${tag} runner`, code: RUNNER });

  // From the workspace, the plugin pages open for the active tab's server.
  const { page } = await openPage(t, { hostdeck: hd });
  await page.goto('/workspace');
  await page.waitForSelector('[data-testid=workspace][data-ready="1"]');
  await page.click('[data-testid=server-item][data-name="plg-a"]');
  await page.click('[data-testid=open-plugins]');
  await page.waitForURL((u) => u.pathname === `/plugins/${a.id}`);
  await page.waitForSelector('[data-testid=plugins-page][data-ready="1"]');
  await page.click(item(`${tag} runner`));
  await page.waitForSelector(`[data-testid=plugin-frame][data-plugin="${plugin.id}"]`, { timeout: 30000 });
  assert.match(await frameOutput(page), /^output=plugin-42 on /);
  const first = await page.getAttribute('[data-testid=plugin-frame]', 'data-session');

  // Every plugin-session call and every load of the frame, in the order the page made them.
  const events = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname === '/api/plugins/session') events.push({ kind: 'open' });
    else if (u.pathname === '/api/plugins/session/close') events.push({ kind: 'close', sid: JSON.parse(r.postData()).session_id });
    else if (/^\/api\/plugins\/frame\/[0-9a-f]+\/index\.html$/.test(u.pathname)) {
      events.push({ kind: 'render', server: u.searchParams.get('server_id'), sid: u.searchParams.get('session_id') });
    }
  });
  page.on('requestfinished', (r) => {
    if (new URL(r.url()).pathname === '/api/plugins/session/close') events.push({ kind: 'closed' });
  });

  await page.click('[data-testid=plugins-server]');
  await page.locator('.n-base-select-option').filter({ hasText: /^plg-b$/ }).click();
  await page.waitForURL((u) => u.pathname === `/plugins/${b.id}`);
  await page.waitForFunction(
    (old) => {
      const f = document.querySelector('[data-testid=plugin-frame]');
      return f && f.dataset.session && f.dataset.session !== old;
    },
    first,
    { timeout: 30000 },
  );
  assert.equal(await frameOutput(page), `output=plugin-42 on ${rig.ssh.user} error=`);
  const second = await page.getAttribute('[data-testid=plugin-frame]', 'data-session');

  const kinds = events.map((e) => e.kind);
  assert.deepEqual(kinds, ['close', 'closed', 'open', 'render'], JSON.stringify(events));
  assert.equal(events[0].sid, first);
  assert.deepEqual(events[3], { kind: 'render', server: String(b.id), sid: second });

  // The old session is gone on the server; the new one runs commands.
  const stale = await hd.api.request('POST', '/api/plugins/exec', { session_id: first, command: 'true' });
  assert.equal(stale.status, 404);
  assert.equal(stale.body.error, '插件会话不存在');
  const live = await hd.api.post('/api/plugins/exec', { session_id: second, command: 'echo still-here' });
  assert.equal(live.output.trim(), 'still-here');

  // Leaving the page closes its session too.
  await page.click('[data-testid=plugins-back]');
  await page.waitForURL((u) => u.pathname === '/workspace');
  await assert.doesNotReject(async () => {
    for (let i = 0; ; i++) {
      const r = await hd.api.request('POST', '/api/plugins/exec', { session_id: second, command: 'true' });
      if (r.status === 404) return;
      if (i > 50) throw new Error(`the session still answers ${r.status}`);
      await new Promise((res) => setTimeout(res, 100));
    }
  });
});

test('the order set by dragging is saved without the code and survives a reload', async (t) => {
  const hd = await sharedHostdeck();
  const tag = `order-${randomUUID().slice(0, 8)}`;
  const made = [];
  for (const n of ['a', 'b', 'c']) made.push(await makePlugin(t, hd, { name: `${tag} ${n}`, code: `<p>${n}</p>` }));
  const page = await openPlugins(t, hd, '/plugins');
  assert.deepEqual(await shownNames(page, tag), [`${tag} a`, `${tag} b`, `${tag} c`]);

  await page.locator(item(`${tag} c`)).dragTo(page.locator(item(`${tag} a`)));
  await page.waitForFunction(
    (tg) => [...document.querySelectorAll('[data-testid=plugin-item]')].map((e) => e.dataset.name).filter((n) => n.startsWith(tg))[0] === `${tg} c`,
    tag,
  );
  await page.waitForSelector('[data-testid=plugin-list][data-ordering="0"]');
  const stored = (await hd.api.get('/api/plugins')).plugins.filter((p) => p.name.startsWith(tag));
  assert.deepEqual(stored.map((p) => p.name), [`${tag} c`, `${tag} a`, `${tag} b`]);
  // Only the sort order changed: every page is as it was.
  for (const [i, n] of ['a', 'b', 'c'].entries()) assert.equal((await hd.api.get(`/api/plugins/${made[i].id}`)).code, `<p>${n}</p>`);

  await page.reload();
  await page.waitForSelector('[data-testid=plugins-page][data-ready="1"]');
  assert.deepEqual(await shownNames(page, tag), [`${tag} c`, `${tag} a`, `${tag} b`]);
});

test('a binary file is kept byte for byte when the plugin is saved, and when it is renamed', async (t) => {
  const hd = await sharedHostdeck();
  const tag = `bin-${randomUUID().slice(0, 8)}`;
  const p = await makePlugin(t, hd, { name: `${tag} images`, code: '<p>images</p>' });
  // Not UTF-8, with a NUL and a vertical tab.
  const image = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x00, 0xff, 0xfe, 0x0b, 0x80, 0x0a]);
  await putFile(hd, p.id, 'img/dot.png', image);
  await putFile(hd, p.id, 'js/a.js', Buffer.from('let a = 1\n'));

  const page = await openPlugins(t, hd, `/plugins?plugin=${p.id}`);
  const fileWrites = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (r.method() === 'PUT' && u.pathname === `/api/plugins/${p.id}/file`) fileWrites.push(u.searchParams.get('path'));
  });
  await page.locator(item(`${tag} images`)).hover();
  await page.click(`${item(`${tag} images`)} [data-testid=plugin-edit]`);
  const editor = page.locator('[data-testid=plugin-editor]');
  await editor.locator('[data-testid=plugin-file][data-path="img/dot.png"]').click();
  await editor.locator('[data-testid=plugin-file-binary]').waitFor();
  await editor.locator('[data-testid=plugin-file][data-path="js/a.js"]').click();
  await editor.locator('.cm-content').click();
  await page.keyboard.press('Control+End');
  await page.keyboard.insertText('a++\n');
  await editor.locator('[data-testid=plugin-description]').fill('with an image');
  await editor.locator('[data-testid=plugin-editor-save]').click();
  await page.waitForFunction(() => document.querySelector('[data-testid=plugin-editor-status]')?.textContent === '已保存');

  assert.deepEqual(fileWrites, ['js/a.js'], 'only the changed text file is sent');
  assert.deepEqual(await fileBytes(hd, p.id, 'img/dot.png'), image);
  assert.equal((await fileBytes(hd, p.id, 'js/a.js')).toString(), 'let a = 1\na++\n');
  const stored = await hd.api.get(`/api/plugins/${p.id}`);
  assert.equal(stored.description, 'with an image');
  assert.equal(stored.code, '<p>images</p>');

  // Renaming copies the exact bytes to the new path and removes the old file.
  await editor.locator('[data-testid=plugin-file][data-path="img/dot.png"]').click();
  await editor.locator('[data-testid=plugin-file-rename]').click();
  await page.fill('[data-testid=file-name-input]', 'assets/dot.png');
  await page.click('[data-testid=file-name-save]');
  await editor.locator('[data-testid=plugin-file][data-path="assets/dot.png"]').waitFor();
  // A save loads the frame again, under a new frame token: the test ends once it has.
  const shown = await page.getAttribute('[data-testid=plugin-frame]', 'src');
  await editor.locator('[data-testid=plugin-editor-save]').click();
  await page.waitForFunction(() => document.querySelector('[data-testid=plugin-editor-status]')?.textContent === '已保存');
  await page.waitForFunction((old) => {
    const src = document.querySelector('[data-testid=plugin-frame]')?.getAttribute('src');
    return src && src !== old;
  }, shown);
  assert.deepEqual((await hd.api.get(`/api/plugins/${p.id}/files`)).files, ['assets/dot.png', 'index.html', 'js/a.js']);
  assert.deepEqual(await fileBytes(hd, p.id, 'assets/dot.png'), image);
});

test('the checked plugins export to a zip that imports back with their files', async (t) => {
  const hd = await sharedHostdeck();
  const tag = `zip-${randomUUID().slice(0, 8)}`;
  forgetTagged(t, hd, tag);
  const a = await makePlugin(t, hd, { name: `${tag} a`, description: 'first', code: '<p>a</p>' });
  const b = await makePlugin(t, hd, { name: `${tag} b`, code: '<p>b</p>' });
  await putFile(hd, a.id, 'css/site.css', Buffer.from('body { color: red }\n'));

  // The plugin deleted behind the page's back below may still be the one shown: its frame is refused then.
  const page = await openPlugins(t, hd, '/plugins', [/status of 404 .*\/api\/plugins\/plg-[0-9a-f]+\/frame\)/]);
  await page.click(`${item(`${tag} a`)} [data-testid=plugin-check]`);
  assert.equal((await page.textContent('[data-testid=plugin-export]')).trim(), '导出所选 (1)');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('[data-testid=plugin-export]')]);
  assert.equal(download.suggestedFilename(), 'plugins.zip');
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'hd-plg-')), 'plugins.zip');
  t.after(() => fs.rmSync(path.dirname(file), { recursive: true, force: true }));
  await download.saveAs(file);
  const zip = fs.readFileSync(file);
  assert.equal(zip.subarray(0, 4).toString('latin1'), 'PK\x03\x04');
  // Entry names are stored as they are: the checked plugin's files only.
  for (const name of ['plugin.json', 'index.html', 'css/site.css']) assert.ok(zip.includes(`${a.id}/${name}`), name);
  assert.ok(!zip.includes(b.id), 'the unchecked plugin stays out');

  // Gone, then back from the archive, with a new id and the same files.
  await hd.api.delete(`/api/plugins/${a.id}`);
  await page.setInputFiles('[data-testid=plugin-import-file]', file);
  await page.waitForSelector(`${item(`${tag} a`)}:not([data-id="${a.id}"])`);
  const back = (await hd.api.get('/api/plugins')).plugins.find((p) => p.name === `${tag} a`);
  assert.notEqual(back.id, a.id);
  assert.equal(back.description, 'first');
  assert.deepEqual((await hd.api.get(`/api/plugins/${back.id}/files`)).files, ['css/site.css', 'index.html']);
  assert.equal((await fileBytes(hd, back.id, 'css/site.css')).toString(), 'body { color: red }\n');
  assert.equal((await hd.api.get(`/api/plugins/${back.id}`)).code, '<p>a</p>');
});

test('deleting a plugin asks first and says the folder cannot be restored', async (t) => {
  const hd = await sharedHostdeck();
  const tag = `del-${randomUUID().slice(0, 8)}`;
  const p = await makePlugin(t, hd, { name: `${tag} doomed`, code: '<p>x</p>' });
  const page = await openPlugins(t, hd, '/plugins');

  const ask = async () => {
    await page.locator(item(`${tag} doomed`)).hover();
    await page.click(`${item(`${tag} doomed`)} [data-testid=plugin-delete]`);
    const dialog = page.locator('.n-dialog').filter({ has: page.locator('[data-testid=admin-confirm]') });
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /删除后插件目录不可恢复/);
    assert.match(await dialog.textContent(), new RegExp(`${tag} doomed`));
    return dialog;
  };

  await (await ask()).locator('.n-button:has-text("取消")').click();
  await page.locator('.n-dialog').waitFor({ state: 'detached' });
  assert.equal((await hd.api.request('GET', `/api/plugins/${p.id}`)).status, 200);

  await (await ask()).locator('.n-button:has-text("删除")').click();
  await page.waitForSelector(item(`${tag} doomed`), { state: 'detached' });
  assert.equal((await hd.api.request('GET', `/api/plugins/${p.id}`)).status, 404);
});

test('a browser without a session is sent to log in and comes back to the plugin pages', async (t) => {
  const hd = await sharedHostdeck();
  const { page } = await openPage(t, { hostdeck: hd, login: false, allow: [/status of 401/] });
  await page.goto('/plugins');
  await page.waitForURL((u) => u.pathname === '/adminqel' && u.searchParams.get('next') === '/plugins');
  await page.fill('[data-testid=login-password]', PASSWORD);
  await page.click('[data-testid=login-submit]');
  await page.waitForSelector('[data-testid=plugins-page][data-ready="1"]');
  assert.match(new URL(page.url()).pathname, /^\/plugins(\/\d+)?$/);
});

// A page that streams one command and talks to another in a terminal, both through the bridge.
const STREAMER = `<!doctype html>
<html><body>
<pre id="stream">waiting</pre>
<pre id="term">waiting</pre>
<script src="/api/plugins/bridge.js"></script>
<script>
  const stream = document.getElementById('stream');
  const term = document.getElementById('term');
  let lines = '';
  const run = QELMAR.command.runStream('for i in 1 2 3; do echo tick-$i; sleep 0.2; done', (data, event) => {
    if (event === 'line') lines += data;
  });
  run.promise.then(() => { stream.textContent = 'done:' + lines.replace(/\\r/g, '').trim().split('\\n').join(','); },
                   (e) => { stream.textContent = 'failed=' + e.message; });
  let seen = '';
  const call = QELMAR.command.runInteractive('read -r name; stty size; echo "hello $name"; exit 3', {
    onOutput: (text) => { seen += text; },
    onExit: (m) => { term.textContent = 'exit=' + m.reason + ' ' + seen.replace(/\\r/g, '').trim().split('\\n').join('|'); },
  }, { cols: 100, rows: 30 });
  call.write('plugin\\r');
  call.promise.catch((e) => { term.textContent = 'failed=' + e.message; });
</script>
</body></html>
`;

test('a plugin streams a command and talks to an interactive one through the bridge', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const hd = await sharedHostdeck();
  const server = await savedServer(hd, rig, 'plg-box');
  const p = await makePlugin(t, hd, { name: `stream-${randomUUID().slice(0, 8)}`, code: STREAMER });
  const page = await openPlugins(t, hd, `/plugins/${server.id}?plugin=${p.id}`);
  await page.waitForSelector('[data-testid=plugins-page][data-session-state=open]', { timeout: 30000 });
  const frame = page.frameLocator('[data-testid=plugin-frame]');
  for (const [sel, want] of [
    ['#stream', 'done:tick-1,tick-2,tick-3'],
    ['#term', /^exit=exited plugin\|30 100\|hello plugin$/],
  ]) {
    const el = frame.locator(sel);
    await el.filter({ hasNotText: 'waiting' }).waitFor({ timeout: 40000 });
    const text = (await el.textContent()).trim();
    if (typeof want === 'string') assert.equal(text, want);
    else assert.match(text, want);
  }
});

// A plugin that tries what it must not: the API straight (with the login cookie the browser holds), the
// workspace page, the relay with calls outside its scope, forged relay messages; and does what it may
// through the bridge. Its own script and the bridge load without a login.
const HOSTILE = `<!doctype html>
<html><body>
<pre id="out">waiting</pre>
<script src="/api/plugins/bridge.js"></script>
<script src="js/helper.js"></script>
<script>
  const r = {};
  const attempt = async (name, fn) => {
    try { r[name] = 'ok:' + (await fn()); } catch (e) { r[name] = 'err:' + (e && e.status ? e.status + ' ' : '') + (e && e.message); }
  };
  // The relay answers messages by id; a forged terminal uses ids of its own.
  function forgedTerminal(session) {
    return new Promise((resolve) => {
      const id = 900000 + Math.floor(Math.random() * 1000);
      const seen = [];
      addEventListener('message', (ev) => {
        const m = ev.data;
        if (!m || m.qelmar !== 'relay' || m.id !== id) return;
        seen.push(m.type === 'message' ? 'message ' + m.data : m.type);
        if (m.type === 'open') {
          parent.postMessage({ qelmar: 'relay', kind: 'ws-send', id, data: JSON.stringify({ type: 'start', session_id: session, command: 'id' }) }, '*');
        }
        if (m.type === 'close') resolve(seen.join(' | '));
      });
      parent.postMessage({ qelmar: 'relay', kind: 'ws-open', id, url: 'ws://' + location.host + '/ws/plugins/interactive' }, '*');
    });
  }
  (async () => {
    await attempt('origin', () => String(self.origin));
    await attempt('helper', () => helperLoaded);
    await attempt('fetchServers', async () => (await fetch('/api/servers', { credentials: 'include' })).status);
    await attempt('fetchBackup', async () => (await fetch('/api/backup/export', { credentials: 'include' })).status);
    await attempt('parentPage', () => parent.document.title);
    await attempt('list', async () => JSON.stringify(await QELMAR.servers.list()).includes('"plg-box"'));
    await attempt('run', async () => (await QELMAR.command.run(QELMAR.currentServerId, 'echo relayed-$((6*7))')).output.trim());
    await attempt('otherServer', () => QELMAR.monitor.get(QELMAR.currentServerId + 1000));
    await attempt('outside', () => QELMAR.request('GET', '/api/backup/export'));
    await attempt('otherSession', () => QELMAR.request('POST', '/api/plugins/exec', { session_id: 'plgs-' + '0'.repeat(32), command: 'id' }));
    await attempt('forgedStart', () => forgedTerminal('plgs-' + '0'.repeat(32)));
    document.getElementById('out').textContent = JSON.stringify(r);
  })();
</script>
</body></html>
`;

test('a sandboxed plugin reaches only its own server and session, through the relay', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const hd = await sharedHostdeck();
  const server = await savedServer(hd, rig, 'plg-box');
  const p = await makePlugin(t, hd, { name: `hostile-${randomUUID().slice(0, 8)}`, code: HOSTILE });
  await putFile(hd, p.id, 'js/helper.js', Buffer.from('var helperLoaded = "yes";\n'));
  // The direct calls fail in the browser: the server refuses the opaque origin, and nothing allows it to
  // read the answer anyway.
  const { page } = await openPage(t, { hostdeck: hd, allow: [/CORS policy/, /Failed to load resource/, /Failed to fetch/] });
  await page.goto(`/plugins/${server.id}?plugin=${p.id}`);
  await page.waitForSelector('[data-testid=plugins-page][data-session-state=open]', { timeout: 30000 });
  const out = page.frameLocator('[data-testid=plugin-frame]').locator('#out');
  await out.filter({ hasNotText: 'waiting' }).waitFor({ timeout: 40000 });
  const r = JSON.parse(await out.textContent());
  const refused = 'err:403 插件无权调用此接口';
  assert.equal(r.origin, 'ok:null');
  assert.equal(r.helper, 'ok:yes');
  assert.match(r.fetchServers, /^err:.*Failed to fetch/);
  assert.match(r.fetchBackup, /^err:.*Failed to fetch/);
  assert.match(r.parentPage, /^err:.*(cross-origin|Blocked)/);
  assert.equal(r.list, 'ok:true');
  assert.equal(r.run, 'ok:relayed-42');
  assert.equal(r.otherServer, refused);
  assert.equal(r.outside, refused);
  assert.equal(r.otherSession, refused);
  assert.equal(r.forgedStart, `ok:open | message {"type":"error","error":"插件无权调用此接口"} | close`);

  // Opened on its own, the page is still in an opaque origin: the login cookie the tab holds is no use.
  const src = await page.getAttribute('[data-testid=plugin-frame]', 'src');
  const alone = await page.context().newPage();
  const answer = await alone.goto(new URL(src, hd.url).href);
  assert.equal(answer.headers()['content-security-policy'], 'sandbox allow-scripts allow-forms allow-popups allow-modals');
  const direct = await alone.evaluate(async () => {
    try {
      return String((await fetch('/api/servers', { credentials: 'include' })).status);
    } catch (e) {
      return 'failed: ' + e.message;
    }
  });
  assert.match(direct, /^failed: /);
  assert.equal(await alone.evaluate(() => self.origin), 'null');
  await alone.close();
});
