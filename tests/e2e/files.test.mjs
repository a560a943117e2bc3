// The remote file panel under a terminal, against the real binary and the rig's sshd: the start directory
// and its fallback, navigation, a chunked upload through the file chooser, editing a file in its own
// character set, and a download. The rig's account is a local user, so what the panel does is checked on
// disk in that user's home.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test, openPage, sharedHostdeck, needRig } from './lib/index.mjs';

// A listing the server refuses (502) is logged by the browser; the test asks for one on purpose.
const MISSING_DIR_502 = /status of 502 .*list\?path=%2Fno%2Fsuch%2Fdir\)/;

function homeOf(user) {
  const line = fs
    .readFileSync('/etc/passwd', 'utf8')
    .split('\n')
    .find((l) => l.startsWith(`${user}:`));
  if (!line) throw new Error(`no account ${user}`);
  return line.split(':')[5];
}

// A fresh directory in the rig account's home, owned by it, removed when the test ends.
function scratchDir(t, rig, tag) {
  const home = homeOf(rig.ssh.user);
  const { uid, gid } = fs.statSync(home);
  const dir = path.join(home, `e2e-${tag}-${process.pid}-${Date.now().toString(36)}`);
  fs.mkdirSync(dir, { mode: 0o755 });
  fs.chownSync(dir, uid, gid);
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return { dir, own: (p) => fs.chownSync(p, uid, gid) };
}

async function savedServer(hd, rig, name) {
  const existing = (await hd.api.servers()).find((s) => s.name === name);
  return existing ?? hd.api.createServer(rig.serverPayload({ name }));
}

const panelAt = (page, dir) =>
  page.waitForSelector(`[data-testid=file-panel][data-path="${dir}"][data-loading="0"]`, { timeout: 30000 });

// Opens the workspace with a tab on the rig's server and waits for the panel's first listing.
async function openFilesTab(t, allow = []) {
  const rig = await needRig(t);
  if (!rig) return null;
  const hd = await sharedHostdeck();
  await savedServer(hd, rig, 'files-box');
  const session = await openPage(t, { hostdeck: hd, allow });
  const { page } = session;
  await page.goto('/workspace');
  await page.waitForSelector('[data-testid=workspace][data-ready="1"]');
  await page.click('[data-testid=server-item][data-name="files-box"]');
  // The panel starts in the login's home directory; the tests work from the root.
  await panelAt(page, homeOf(rig.ssh.user));
  await typePath(page, '/');
  await panelAt(page, '/');
  return { rig, hd, page };
}

async function typePath(page, text) {
  await page.click('[data-testid=file-path-edit]');
  await page.fill('[data-testid=file-path-input]', text);
  await page.press('[data-testid=file-path-input]', 'Enter');
}

const notices = (page) => page.$$eval('[data-testid=file-notice]', (els) => els.map((e) => [e.dataset.kind, e.textContent.trim()]));

test('the panel starts in the login\'s home directory, walks the tree and keeps its folder, for a saved server and for a guest', async (t) => {
  const opened = await openFilesTab(t, [MISSING_DIR_502]);
  if (!opened) return;
  const { rig, hd, page } = opened;
  assert.deepEqual(await notices(page), []); // no /root first, no fallback notice
  assert.ok(await page.locator('[data-testid=file-row][data-name="home"][data-dir="1"]').count());

  // A typed path is trimmed, gets its leading slash and loses the trailing one; back returns to "/".
  const home = homeOf(rig.ssh.user);
  await typePath(page, `  ${home.slice(1)}/ `);
  await panelAt(page, home);
  await page.click('[data-testid=file-back]');
  await panelAt(page, '/');
  await page.click('[data-testid=file-forward]');
  await panelAt(page, home);
  await page.click('[data-testid=file-crumb][data-path="/home"]');
  await panelAt(page, '/home');

  // A directory that does not exist shows the server's error and keeps the current one.
  await typePath(page, '/no/such/dir');
  await page.waitForSelector('[data-testid=file-notice][data-kind=error]');
  const [, text] = (await notices(page)).find(([kind]) => kind === 'error');
  assert.match(text, /^列目录失败: /);
  assert.equal(await page.getAttribute('[data-testid=file-panel]', 'data-path'), '/home');

  // The panel's height follows its top edge and is kept for the next page load.
  const box = await page.locator('[data-testid=file-panel-resizer]').boundingBox();
  const before = (await page.locator('[data-testid=file-panel]').boundingBox()).height;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2 - 30, { steps: 4 });
  await page.mouse.up();
  const stored = Number(await page.evaluate(() => localStorage.getItem('hostdeck.sftp.heightPx')));
  assert.equal(stored, Math.round(before) + 30);
  // The tab's folder is kept too: across a reload, and a visit to the monitor page and back.
  await page.reload();
  await panelAt(page, '/home');
  assert.equal(Math.round((await page.locator('[data-testid=file-panel]').boundingBox()).height), stored);
  await page.click('[data-testid=monitor-open-page]');
  await page.waitForURL(/\/monitor\/\d+/);
  await page.click('[data-testid=monitor-back]');
  await page.waitForURL(/\/workspace$/);
  await panelAt(page, '/home');

  // A guest's quick connection lists with its token, and falls back the same way.
  const guest = await openPage(t, { hostdeck: hd, login: false });
  const q = new URLSearchParams({ hostname: rig.ssh.host, username: rig.ssh.user, password: rig.ssh.password, port: String(rig.ssh.port) });
  await guest.page.goto('/?' + q);
  await guest.page.click('[data-testid=quick-connect]'); // a link fills the form; a click connects
  await guest.page.waitForURL(/\/workspace$/);
  await panelAt(guest.page, home);
  assert.deepEqual(await notices(guest.page), []);
});

test('a 2.5 MiB upload through the file chooser goes in three pieces and arrives byte for byte', async (t) => {
  const opened = await openFilesTab(t);
  if (!opened) return;
  const { rig, page } = opened;
  const { dir } = scratchDir(t, rig, 'upload');
  await typePath(page, dir);
  await panelAt(page, dir);

  // Watch the pieces on their way, and hold the last one so the progress can be seen mid-way.
  const pieces = [];
  let release;
  const held = new Promise((r) => (release = r));
  await page.route('**/api/sftp/*/upload/chunk*', async (route) => {
    const body = route.request().postDataBuffer().toString('latin1');
    const offset = Number(/name="offset"\r\n\r\n(\d+)\r\n/.exec(body)?.[1]);
    const id = /name="upload_id"\r\n\r\n([0-9a-f]+)\r\n/.exec(body)?.[1];
    pieces.push({ offset, id });
    if (offset === 2097152) await held;
    await route.continue();
  });
  const commits = [];
  page.on('request', (r) => r.url().includes('/upload/commit') && commits.push(r.postDataJSON()));

  const data = randomBytes(2.5 * 1048576);
  await page.setInputFiles('[data-testid=file-upload-input]', { name: 'big.bin', mimeType: 'application/octet-stream', buffer: data });
  const entry = '[data-testid=file-transfer][data-name="big.bin"]';
  await page.waitForSelector(`${entry}[data-kind=upload]`);
  // The first two pieces are through: 2 of 2.5 MiB, while the third waits.
  await page.waitForFunction(
    (sel) => Number(document.querySelector(`${sel} [data-testid=file-transfer-bar]`)?.getAttribute('aria-valuenow')) >= 80,
    entry,
  );
  assert.equal(await page.getAttribute(entry, 'data-state'), 'running');
  assert.ok(Number(await page.getAttribute(`${entry} [data-testid=file-transfer-bar]`, 'aria-valuenow')) < 100);
  assert.deepEqual(commits, []);
  release();

  await page.waitForSelector(`${entry}[data-state=done]`);
  assert.deepEqual(pieces.map((p) => p.offset).sort((a, b) => a - b), [0, 1048576, 2097152]);
  assert.equal(new Set(pieces.map((p) => p.id)).size, 1);
  assert.deepEqual(commits, [{ upload_id: pieces[0].id }]);
  assert.ok(fs.readFileSync(path.join(dir, 'big.bin')).equals(data), 'the uploaded bytes differ');
  assert.deepEqual(fs.readdirSync(dir), ['big.bin']);
  await page.waitForSelector('[data-testid=file-row][data-name="big.bin"]');
  // Finished entries leave the list after a few seconds.
  await page.waitForSelector(entry, { state: 'detached', timeout: 10000 });
});

test('a GBK text file opens in the editor, saves in GBK, and downloads as saved', async (t) => {
  const opened = await openFilesTab(t);
  if (!opened) return;
  const { rig, page } = opened;
  const { dir, own } = scratchDir(t, rig, 'edit');
  const file = path.join(dir, 'notes.TXT');
  // "你好" in GBK, then ASCII: not UTF-8, so the editor must pick GB18030.
  const original = Buffer.from([0xc4, 0xe3, 0xba, 0xc3, 0x0a, ...Buffer.from('line two\n')]);
  fs.writeFileSync(file, original, { mode: 0o640 });
  own(file);
  await typePath(page, dir);
  await panelAt(page, dir);

  await page.dblclick('[data-testid=file-row][data-name="notes.TXT"]');
  const editor = page.locator('[data-testid=file-editor]');
  await editor.locator('.cm-content').waitFor();
  assert.equal(await editor.getAttribute('data-path'), `${dir}/notes.TXT`);
  assert.equal((await editor.locator('.cm-content').innerText()).replace(/\n+$/, ''), '你好\nline two');
  assert.match(await editor.locator('[data-testid=editor-encoding]').innerText(), /GB18030/);

  await editor.locator('.cm-content').click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('再见 added');
  await editor.locator('[data-testid=editor-save]').click();
  await page.waitForFunction(() => document.querySelector('[data-testid=editor-status]')?.textContent === '已保存');
  // 再见 in GBK is D4 D9 BC FB; the file keeps its mode.
  const saved = Buffer.concat([original, Buffer.from([0xd4, 0xd9, 0xbc, 0xfb]), Buffer.from(' added')]);
  assert.deepEqual(fs.readFileSync(file), saved);
  assert.equal(fs.statSync(file).mode & 0o777, 0o640);

  // Unsaved changes are asked about before the editor closes; not saving leaves the file as it was.
  await editor.locator('.cm-content').click();
  await page.keyboard.type('!');
  assert.equal(await editor.getAttribute('data-dirty'), '1');
  await editor.locator('[data-testid=editor-close]').click();
  await page.click('.n-dialog .n-button:has-text("不保存关闭")');
  await editor.waitFor({ state: 'detached' });
  assert.deepEqual(fs.readFileSync(file), saved);

  // The download hands over the file's bytes under its name.
  await page.click('[data-testid=file-row][data-name="notes.TXT"]', { button: 'right' });
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.click('.n-dropdown-option:has-text("下载")'),
  ]);
  assert.equal(download.suggestedFilename(), 'notes.TXT');
  assert.deepEqual(fs.readFileSync(await download.path()), saved);
  await page.waitForSelector('[data-testid=file-transfer][data-name="notes.TXT"][data-kind=download][data-state=done]');
});

test('inside the desktop window a download goes to its save function as Base64, in one piece', async (t) => {
  const rig = await needRig(t);
  if (!rig) return;
  const hd = await sharedHostdeck();
  await savedServer(hd, rig, 'files-box');
  const { page, context } = await openPage(t, { hostdeck: hd });
  // The two page functions the desktop window adds; the saved text stays in the page for the test to read.
  await context.addInitScript(() => {
    window.nativeSftpDownloadAvailable = async () => true;
    window.saveSftpDownload = async (name, base64) => {
      window.__saved = { name, base64 };
    };
  });
  const { dir, own } = scratchDir(t, rig, 'native');
  // Over 8 MiB, so the Base64 is built from more than one slice.
  const data = randomBytes(9 * 1048576 + 7);
  fs.writeFileSync(path.join(dir, 'image.bin'), data);
  own(path.join(dir, 'image.bin'));
  let browserDownloads = 0;
  page.on('download', () => browserDownloads++);

  await page.goto('/workspace');
  await page.waitForSelector('[data-testid=workspace][data-ready="1"]');
  await page.click('[data-testid=server-item][data-name="files-box"]');
  await panelAt(page, homeOf(rig.ssh.user));
  await typePath(page, dir);
  await panelAt(page, dir);
  // Not an editable extension: opening it downloads it.
  await page.dblclick('[data-testid=file-row][data-name="image.bin"]');
  await page.waitForSelector('[data-testid=file-transfer][data-name="image.bin"][data-state=done]', { timeout: 30000 });
  const saved = await page.evaluate(() => window.__saved);
  assert.equal(saved.name, 'image.bin');
  assert.ok(Buffer.from(saved.base64, 'base64').equals(data), 'the saved bytes differ');
  assert.equal(browserDownloads, 0);
});
