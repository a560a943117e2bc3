// The monitor page's disk tab against the QEMU test machine (the only one with spare disks), reached as root by
// key: the system disk shown protected, a partition's life on the spare disk /dev/vdc (table, creation with a
// persistent mount, growing, unmounting, deleting, each asked first), and refusals. Only /dev/vdc is changed
// (/dev/vdb belongs to the C++ suites); every test leaves it blank. All skip when there is no QEMU machine.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test, openPage, sharedHostdeck, needMachine, machineRoot } from './lib/index.mjs';
import { question } from './lib/dialogs.mjs';

const SLOW = { timeout: 60000 };
// Disk operations under software emulation take seconds each; growing may take a minute.
const LONG = { timeout: 480000 };
const OP = { timeout: 200000 };
const DISK = 'vdc';
const MOUNT = '/mnt/hd-e2e';
const card = `[data-testid=disk-card][data-name=${DISK}]`;
const row = (name) => `${card} [data-testid=disk-part-row][data-name=${name}]`;

// The spare disk, or null after marking the test skipped.
async function spareDisk(t) {
  const machine = await needMachine(t, 'qemu');
  if (!machine) return null;
  if (!(machine.disks ?? []).includes(`/dev/${DISK}`)) {
    t.skip(`the QEMU machine has no spare /dev/${DISK} (disks: ${JSON.stringify(machine.disks)})`);
    return null;
  }
  return machine;
}

// A command as root in the guest; its trimmed output, or a failure carrying what it printed.
async function root(machine, cmd) {
  const r = await machineRoot(machine, cmd);
  if (r.code !== 0) throw new Error(`machine: ${cmd}: exit ${r.code}: ${r.stderr || r.stdout}`);
  return r.stdout.trim();
}

// Everything on the spare disk unmounted, its fstab lines gone, its signatures wiped (its partitions' first),
// and the kernel told.
function blank(machine) {
  return root(machine, [
    `for d in $(lsblk -lnpo NAME /dev/${DISK}); do umount -Aq "$d" || true; done`,
    `sed -i '\\#/mnt/hd-e2e#d' /etc/fstab`,
    `for p in $(lsblk -lnpo NAME,TYPE /dev/${DISK} | awk '$2=="part"{print $1}'); do wipefs -aq "$p"; done`,
    `wipefs -aq /dev/${DISK}`,
    `blockdev --rereadpt /dev/${DISK}`,
    `udevadm settle`,
  ].join(' && '));
}

// The machine as a saved server, logged in as root by key.
async function machineServer(hd, machine) {
  const name = 'disk-box';
  const existing = (await hd.api.servers()).find((s) => s.name === name);
  if (existing) return existing;
  return hd.api.createServer({
    name, host: machine.host, port: machine.port, username: 'root', auth_type: 'key',
    key: fs.readFileSync(machine.root_key, 'utf8'), password: '', group_id: null, proxy_id: null,
  });
}

// The disk tab of a saved server, once the listing is read.
async function diskTab(t, hd, machine, options = {}) {
  const server = await machineServer(hd, machine);
  const { page } = await openPage(t, { hostdeck: hd, ...options });
  await page.goto(`/monitor/${server.id}?tab=disk-mounts`);
  await page.waitForSelector('[data-testid=monitor-disk-tab][data-loaded="1"]', SLOW);
  return page;
}


// Opens an operation's form from `button`, lets `fill` fill it, submits it, and answers its question with
// `confirm` (none for a mount). Resolves with the question's text once the operation has run and the listing
// was read again; a refusal shown on the card fails.
async function operate(page, button, { fill, question: title, confirm } = {}) {
  await page.click(button);
  if (fill) {
    await page.waitForSelector('[data-testid=disk-form]');
    await fill();
    await page.click('[data-testid=disk-form-submit]');
  }
  let asked = '';
  if (title) {
    const q = question(page, title);
    asked = await q.text();
    await q.answer(confirm);
  }
  await page.waitForSelector(`${card} [data-testid=disk-progress]`, SLOW);
  await page.waitForSelector(`${card}[data-busy=""]`, OP);
  const refused = page.locator(`${card} [data-testid=disk-error]`);
  assert.equal(await refused.count(), 0, await refused.textContent().catch(() => ''));
  return asked;
}

test('a guest sees the system disk protected with no change offered, and the spare disk blank', LONG, async (t) => {
  const machine = await spareDisk(t);
  if (!machine) return;
  const hd = await sharedHostdeck();
  await blank(machine);

  const { page } = await openPage(t, { hostdeck: hd, login: false });
  const q = new URLSearchParams({
    hostname: machine.host, username: 'root', port: String(machine.port), auth_type: 'key',
    key: fs.readFileSync(machine.root_key, 'utf8'),
  });
  await page.goto('/?' + q);
  await page.click('[data-testid=quick-connect]'); // a link fills the form; a click connects
  await page.waitForURL(/\/workspace$/);
  await page.click('[data-testid=monitor-open-page]', SLOW);
  await page.waitForURL(/\/monitor\/0$/);
  await page.click('[data-testid=monitor-tab-disk-mounts]');
  await page.waitForSelector('[data-testid=monitor-disk-tab][data-loaded="1"]', SLOW);

  assert.equal((await page.textContent('[data-testid=disk-user]')).trim(), 'root');
  assert.equal(await page.getAttribute('[data-testid=monitor-disk-tab]', 'data-sudo'), '1');
  const tools = await root(machine, 'for f in ext4 xfs btrfs; do command -v mkfs.$f >/dev/null && echo $f; done; true');
  const shown = await page.$$eval('[data-testid=disk-tools] [data-has="1"]', (es) => es.map((e) => e.textContent.trim()));
  assert.deepEqual(shown, tools.split('\n').filter(Boolean));
  assert.ok(shown.includes('ext4'), shown.join());

  // The system disk is one ext4 filesystem mounted on /: shown with its usage, protected, nothing to do.
  const vda = '[data-testid=disk-card][data-name=vda]';
  assert.equal(await page.getAttribute(vda, 'data-mount'), '/');
  const whole = await page.textContent(`${vda} [data-testid=disk-whole-mount]`);
  assert.match(whole, /系统关键/);
  assert.match(whole, /\d%/);
  assert.equal(await page.locator(`${vda} button.op`).count(), 0);
  assert.equal(await page.getAttribute(vda, 'data-size'), await root(machine, 'lsblk -bdno SIZE /dev/vda'));

  // The spare disk: no table, no partition, the whole of it unallocated; a table, a filesystem or a first
  // partition offered, nothing to mount.
  assert.equal(await page.getAttribute(card, 'data-table'), '');
  assert.equal(await page.getAttribute(card, 'data-free'), await root(machine, `lsblk -bdno SIZE /dev/${DISK}`));
  await page.waitForSelector(`${card} [data-testid=disk-blank]`);
  const offered = await page.$$eval(`${card} button.op`, (bs) => bs.map((b) => b.dataset.testid));
  assert.deepEqual(offered.sort(), ['disk-create', 'disk-format', 'disk-table']);
  assert.doesNotMatch(page.url(), /guest=/);
});

test('on the spare disk: a GPT table, a persistent 0.4 GB ext4 partition, grown, unmounted and deleted, each asked first', LONG, async (t) => {
  const machine = await spareDisk(t);
  if (!machine) return;
  const hd = await sharedHostdeck();
  await blank(machine);
  t.after(() => blank(machine));
  const page = await diskTab(t, hd, machine);

  const table = await operate(page, `${card} [data-testid=disk-table]`, {
    fill: async () => assert.equal(await page.isChecked('[data-testid=disk-form-table] input[value=gpt]'), true),
    question: '新建分区表',
    confirm: '写入分区表',
  });
  assert.match(table, new RegExp(`${DISK}.*GPT`));
  assert.match(table, /全部数据都会被清除/);
  await page.waitForSelector(`${card}[data-table=gpt]`);
  assert.equal(await root(machine, `blkid -p -s PTTYPE -o value /dev/${DISK}`), 'gpt');

  const created = await operate(page, `${card} [data-testid=disk-create]`, {
    fill: async () => {
      await page.click('[data-testid=disk-form-specified]');
      await page.fill('[data-testid=disk-form-size]', '0.4');
      await page.fill('[data-testid=disk-form-mount-point]', MOUNT);
      await page.click('[data-testid=disk-form-persistent]');
      assert.equal((await page.textContent('[data-testid=disk-form-problem]')).trim(), '');
    },
    question: '新建分区',
    confirm: '新建分区',
  });
  assert.match(created, /0\.40 GB/);
  assert.match(created, /已有的分区和其中的数据保持不变/);
  const part = `${DISK}1`;
  await page.waitForSelector(`${row(part)}[data-mount="${MOUNT}"][data-fstype=ext4][data-fstab="1"]`);
  const size = Number(await page.getAttribute(row(part), 'data-size'));
  assert.ok(Math.abs(size - 0.4e9) < 2 ** 20 * 2, `the new partition holds ${size} bytes`);
  assert.match(await page.textContent(`${row(part)} [data-testid=disk-usage]`), /\d%/);
  await page.waitForSelector(`${row(part)} [data-testid=disk-tag-fstab]`);
  assert.equal(await root(machine, `findmnt -n -o SOURCE,FSTYPE ${MOUNT}`), `/dev/${part} ext4`);
  assert.match(await root(machine, `grep ' ${MOUNT} ' /etc/fstab`), new RegExp(`^UUID=\\S+ ${MOUNT} ext4 defaults 0 2$`));

  // Growing into the rest of the disk: the partition and its mounted filesystem both.
  const fsBefore = Number(await root(machine, `df -B1 --output=size ${MOUNT} | tail -1`));
  const grown = await operate(page, `${row(part)} [data-testid=disk-grow]`, {
    fill: async () => assert.equal(await page.isChecked('[data-testid=disk-form-remaining] input'), true),
    question: '扩容分区',
    confirm: '扩容',
  });
  assert.match(grown, /数据保留不变/);
  await page.waitForFunction(
    ([sel, before]) => Number(document.querySelector(sel)?.dataset.size) > before + 5e8,
    [row(part), size],
  );
  const bigger = Number(await page.getAttribute(row(part), 'data-size'));
  assert.equal(String(bigger), await root(machine, `lsblk -bdno SIZE /dev/${part}`));
  assert.ok(Number(await root(machine, `df -B1 --output=size ${MOUNT} | tail -1`)) > fsBefore + 4e8, 'the filesystem grew');
  assert.equal(await page.locator(`${row(part)} [data-testid=disk-grow]`).count(), 0);

  // Unmounting says the fstab line goes too, and it does.
  const unmounted = await operate(page, `${row(part)} [data-testid=disk-unmount]`, { question: '卸载', confirm: '卸载' });
  assert.match(unmounted, /\/etc\/fstab/);
  await page.waitForSelector(`${row(part)}[data-mount=""][data-fstab="0"]`);
  assert.equal((await machineRoot(machine, `findmnt -n ${MOUNT}`)).code, 1);
  assert.equal((await machineRoot(machine, `grep -c ' ${MOUNT} ' /etc/fstab`)).stdout.trim(), '0');

  // Deleting asks, saying the data is lost; declining keeps the partition.
  await page.click(`${row(part)} [data-testid=disk-delete]`);
  const del = question(page, '删除分区');
  assert.match(await del.text(), new RegExp(`${part}.*全部数据都会丢失`));
  await del.answer('取消');
  assert.equal(await root(machine, `lsblk -no NAME /dev/${part}`), part);
  await operate(page, `${row(part)} [data-testid=disk-delete]`, { question: '删除分区', confirm: '删除' });
  await page.waitForSelector(row(part), { state: 'detached' });
  assert.equal(await root(machine, `lsblk -lno NAME,TYPE /dev/${DISK} | awk '$2=="part"' | wc -l`), '0');
  await page.waitForSelector(`${card} [data-testid=disk-blank]`);
});

test('refusals: a protected mount point in the server words before sending, and the server refusing a stale listing', LONG, async (t) => {
  const machine = await spareDisk(t);
  if (!machine) return;
  const hd = await sharedHostdeck();
  await blank(machine);
  t.after(() => blank(machine));
  await root(machine, `mkfs.ext4 -qF /dev/${DISK}`);
  const page = await diskTab(t, hd, machine, { allow: [/status of 400/] });
  await page.waitForSelector(`${card}[data-mount=""] [data-testid=disk-mount]`);

  const sent = [];
  page.on('request', (r) => r.url().includes('/disks/mount') && sent.push(r.postData()));
  await page.click(`${card} [data-testid=disk-mount]`);
  for (const mp of ['/boot', '/boot/']) {
    await page.fill('[data-testid=disk-form-mount-point]', mp);
    assert.equal((await page.textContent('[data-testid=disk-form-problem]')).trim(), `挂载点 ${mp} 是系统关键路径，不允许操作`);
  }
  await page.click('[data-testid=disk-form-submit]');
  assert.equal(await page.isDisabled('[data-testid=disk-form-submit]'), true);
  await page.fill('[data-testid=disk-form-mount-point]', 'mnt');
  assert.equal((await page.textContent('[data-testid=disk-form-problem]')).trim(), '挂载点必须是绝对路径');
  assert.deepEqual(sent, []);

  // Mounted behind the page's back: the server checks a fresh listing and refuses, and the card says so in its
  // words, then shows the disk as it now is.
  await page.fill('[data-testid=disk-form-mount-point]', `${MOUNT}-page`);
  await root(machine, `mkdir -p ${MOUNT} && mount /dev/${DISK} ${MOUNT}`);
  await page.click('[data-testid=disk-form-submit]');
  await page.waitForSelector(`${card} [data-testid=disk-error]`, OP);
  assert.equal((await page.textContent(`${card} [data-testid=disk-error]`)).trim(), `设备 ${DISK} 已挂载`);
  assert.equal(sent.length, 1);
  await page.waitForSelector(`${card}[data-mount="${MOUNT}"]`, SLOW);
  assert.equal(await root(machine, `findmnt -n -o TARGET -S /dev/${DISK}`), MOUNT);
});
