// The monitor page's Docker tab against the QEMU test machine (the only one that runs Docker), reached as root by
// key: a container's life cycle, pulls with their live output, the container shell, and a network made by a
// guest. The machine holds the local image hostdeck/busybox:1 (prints "ready", then idles) and a registry on
// its 127.0.0.1:5000 with 127.0.0.1:5000/hostdeck/pulled:1. Every test removes what it made; all skip when
// there is no QEMU machine. Docker under software emulation is slow: the waits are long.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test, openPage, sharedHostdeck, needMachine, machineRoot, waitForTerminalText } from './lib/index.mjs';
import { question } from './lib/dialogs.mjs';

const SLOW = { timeout: 60000 };
// Each test runs several docker commands of a few seconds each.
const LONG = { timeout: 240000 };

// A Docker command as root in the guest; its output, or a failure carrying what it printed.
async function docker(machine, args) {
  const r = await machineRoot(machine, `docker ${args}`);
  if (r.code !== 0) throw new Error(`machine: docker ${args}: exit ${r.code}: ${r.stderr || r.stdout}`);
  return r.stdout.trim();
}

// The machine as a saved server, logged in as root by key.
async function machineServer(hd, machine) {
  const name = 'docker-box';
  const existing = (await hd.api.servers()).find((s) => s.name === name);
  if (existing) return existing;
  const key = fs.readFileSync(machine.root_key, 'utf8');
  return hd.api.createServer({
    name, host: machine.host, port: machine.port, username: 'root', auth_type: 'key', key, password: '',
    group_id: null, proxy_id: null,
  });
}

// The Docker tab of a saved server, once Docker is found running and the containers are read.
async function dockerTab(t, hd, machine) {
  const server = await machineServer(hd, machine);
  const { page } = await openPage(t, { hostdeck: hd });
  await page.goto(`/monitor/${server.id}?tab=docker`);
  await page.waitForSelector('[data-testid=monitor-docker-tab][data-installed="1"][data-daemon=running]', SLOW);
  await page.waitForSelector('[data-testid=docker-containers][data-loaded="1"]', SLOW);
  return page;
}


test('a container from the create form: running with its port and environment, logs, stop, start, delete after asking', LONG, async (t) => {
  const machine = await needMachine(t, 'qemu');
  if (!machine) return;
  const hd = await sharedHostdeck();
  const name = 'hd-e2e-life';
  await machineRoot(machine, `docker rm -f ${name}`);
  t.after(() => machineRoot(machine, `docker rm -f ${name}`));
  const page = await dockerTab(t, hd, machine);

  await page.click('[data-testid=docker-container-create]');
  await page.fill('[data-testid=docker-create-image]', 'hostdeck/busybox:1');
  await page.fill('[data-testid=docker-create-name]', name);
  await page.click('[data-testid=docker-create-add-port]');
  await page.fill('[data-testid=port-host-ip]', '127.0.0.1');
  await page.fill('[data-testid=port-host]', '18080');
  await page.fill('[data-testid=port-container]', '80');
  await page.click('[data-testid=docker-create-add-env]');

  // The page refuses what the server would, in the server's words, and sends nothing.
  await page.fill('[data-testid=env-entry]', "GREETING=it's");
  await page.click('[data-testid=docker-create-submit]');
  assert.equal((await page.textContent('[data-testid=docker-create-problem]')).trim(), `无效的环境变量: "GREETING=it's"`);
  assert.equal(await page.isDisabled('[data-testid=docker-create-submit]'), true);
  await page.fill('[data-testid=env-entry]', 'GREETING=hello world');
  assert.equal((await page.textContent('[data-testid=docker-create-problem]')).trim(), '');
  await page.click('[data-testid=docker-create-submit]');
  await page.waitForSelector('[data-testid=docker-create]', { state: 'detached', ...SLOW });

  const row = `[data-testid=docker-container-row][data-name="${name}"]`;
  await page.waitForSelector(`${row}[data-state=running]`, SLOW);
  assert.match(await page.textContent(`${row} .ports`), /127\.0\.0\.1:18080->80\/tcp/);
  const inspect = JSON.parse(await docker(machine, `inspect -f '{{json .Config.Env}}' ${name}`));
  assert.ok(inspect.includes('GREETING=hello world'), inspect.join());
  assert.equal(await docker(machine, `port ${name} 80/tcp`), '127.0.0.1:18080');

  // The logs sheet: Docker's timestamp before each line.
  await page.click(`${row} [data-testid=docker-container-logs]`);
  const logs = page.locator('[data-testid=docker-logs-text][data-loading="0"]');
  await logs.waitFor(SLOW);
  assert.match(await logs.textContent(), /^\d{4}-\d\d-\d\dT[\d:.]+Z ready$/m);
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-testid=docker-logs]', { state: 'detached' });

  const state = () => docker(machine, `inspect -f '{{.State.Status}}' ${name}`);
  await page.click(`${row} [data-testid=docker-container-stop]`);
  await page.waitForSelector(`${row}[data-state=exited]`, SLOW);
  assert.equal(await state(), 'exited');
  await page.click(`${row} [data-testid=docker-container-start]`);
  await page.waitForSelector(`${row}[data-state=running]`, SLOW);
  assert.equal(await state(), 'running');

  // Deleting asks first, naming the container and saying a running one is stopped; declining keeps it.
  await page.click(`${row} [data-testid=docker-container-delete]`);
  const del = question(page, '删除容器');
  const asked = await del.text();
  assert.ok(asked.includes(name), asked);
  assert.match(asked, /正在运行.*强制停止/);
  await del.answer('取消');
  assert.equal(await state(), 'running');
  await page.click(`${row} [data-testid=docker-container-delete]`);
  await del.answer('删除');
  await page.waitForSelector(row, { state: 'detached', ...SLOW });
  assert.doesNotMatch(await docker(machine, `ps -a --format '{{.Names}}'`), new RegExp(`^${name}$`, 'm'));
});

test('pulls: the registry image with its lines and layers shown while it runs, then listed; an unknown one as an error', LONG, async (t) => {
  const machine = await needMachine(t, 'qemu');
  if (!machine) return;
  const hd = await sharedHostdeck();
  const image = '127.0.0.1:5000/hostdeck/pulled:1';
  await machineRoot(machine, `docker rmi ${image}`);
  t.after(() => machineRoot(machine, `docker rmi ${image}`));
  const page = await dockerTab(t, hd, machine);
  await page.click('[data-testid=docker-view-images]');
  await page.waitForSelector('[data-testid=docker-images][data-loaded="1"]', SLOW);
  assert.equal(await page.locator(`[data-testid=docker-image-row][data-name="${image}"]`).count(), 0);

  // What the dialog showed at each change, to tell lines that came while the pull ran from a final dump.
  await page.click('[data-testid=docker-image-pull]');
  await page.evaluate(() => {
    const seen = (window.__pullSeen = []);
    new MutationObserver(() => {
      const d = document.querySelector('[data-testid=docker-pull]');
      const log = document.querySelector('[data-testid=docker-pull-log]');
      const summary = document.querySelector('[data-testid=docker-pull-summary]');
      if (d && log) seen.push({ state: d.dataset.state, lines: Number(log.dataset.lines), seenLayers: Number(summary?.dataset.seen) });
    }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  await page.fill('[data-testid=docker-pull-image]', image);
  await page.click('[data-testid=docker-pull-start]');
  await page.waitForSelector('[data-testid=docker-pull][data-state=done]', SLOW);

  const seen = await page.evaluate(() => window.__pullSeen);
  assert.ok(seen.some((s) => s.state === 'running' && s.lines > 0), 'no line shown while the pull ran');
  assert.ok(seen.some((s) => s.state === 'running' && s.seenLayers > 0), 'no layer counted while the pull ran');
  const log = await page.textContent('[data-testid=docker-pull-log]');
  assert.match(log, /: Pull complete$/m);
  assert.match(log, /^Status: Downloaded newer image for 127\.0\.0\.1:5000\/hostdeck\/pulled:1$/m);
  const summary = page.locator('[data-testid=docker-pull-summary]');
  assert.equal(await summary.getAttribute('data-done'), await summary.getAttribute('data-seen'));
  assert.match(await summary.textContent(), /层 (\d+)\/\1 完成/);
  await page.waitForSelector(`[data-testid=docker-image-row][data-name="${image}"]`, SLOW);
  assert.match(await docker(machine, `images --format '{{.Repository}}:{{.Tag}}'`), /^127\.0\.0\.1:5000\/hostdeck\/pulled:1$/m);

  // An image the registry does not hold: the pull's own failure, shown as an error.
  await page.fill('[data-testid=docker-pull-image]', '127.0.0.1:5000/hostdeck/missing:1');
  await page.click('[data-testid=docker-pull-start]');
  await page.waitForSelector('[data-testid=docker-pull][data-state=error]', SLOW);
  assert.match(await page.textContent('[data-testid=docker-pull-error]'), /\S/);
  assert.match(await page.textContent('[data-testid=docker-pull-log]'), /not found|manifest unknown/i);
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-testid=docker-pull]', { state: 'detached' });
});

test('the container shell: output of a command, the terminal size sent, and the session ending on exit', LONG, async (t) => {
  const machine = await needMachine(t, 'qemu');
  if (!machine) return;
  const hd = await sharedHostdeck();
  const name = 'hd-e2e-shell';
  await machineRoot(machine, `docker rm -f ${name}`);
  t.after(() => machineRoot(machine, `docker rm -f ${name}`));
  const id = (await docker(machine, `run -d --name ${name} hostdeck/busybox:1`)).slice(0, 12);
  const page = await dockerTab(t, hd, machine);

  // The resize messages the page sends on the socket, text frames beside the binary keystrokes.
  const resizes = [];
  page.on('websocket', (ws) => {
    if (!ws.url().includes('/ws/docker/terminal/')) return;
    ws.on('framesent', (f) => {
      if (typeof f.payload === 'string' && f.payload.startsWith('{')) resizes.push(JSON.parse(f.payload));
    });
  });
  await page.click(`[data-testid=docker-container-row][data-name="${name}"] [data-testid=docker-container-shell]`);
  await page.waitForSelector('[data-testid=docker-shell][data-state=open]', SLOW);
  const sid = `docker-${id}`;
  const term = page.locator(`[data-testid=terminal][data-sid="${sid}"]`);
  await term.click();
  await page.keyboard.type('echo shell-$((6*7))\n');
  await waitForTerminalText(page, sid, /^shell-42$/m, { timeout: 30000 });
  // The shell is told the size of the page's terminal, not the 24 x 80 it started with.
  const size = { type: 'resize', cols: Number(await term.getAttribute('data-cols')), rows: Number(await term.getAttribute('data-rows')) };
  assert.ok(size.cols > 0 && size.rows > 0 && (size.cols !== 80 || size.rows !== 24), JSON.stringify(size));
  assert.deepEqual(resizes.at(-1), size);

  await page.keyboard.type('exit\n');
  await page.waitForSelector('[data-testid=docker-shell][data-state=ended]', SLOW);
  assert.equal((await page.textContent('[data-testid=docker-shell-end]')).trim(), '会话已结束');
  assert.equal(await docker(machine, `inspect -f '{{.State.Status}}' ${name}`), 'running');
  await page.click('[data-testid=docker-shell-close]');
  await page.waitForSelector('[data-testid=docker-shell]', { state: 'detached' });
});

test('a guest creates a network with a subnet and deletes it after asking', LONG, async (t) => {
  const machine = await needMachine(t, 'qemu');
  if (!machine) return;
  const hd = await sharedHostdeck();
  const name = 'hd-e2e-net';
  await machineRoot(machine, `docker network rm ${name}`);
  t.after(() => machineRoot(machine, `docker network rm ${name}`));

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
  await page.click('[data-testid=monitor-tab-docker]');
  await page.waitForSelector('[data-testid=monitor-docker-tab][data-installed="1"]', SLOW);
  await page.waitForSelector('[data-testid=docker-containers][data-loaded="1"]', SLOW);
  await page.click('[data-testid=docker-view-networks]');
  await page.waitForSelector('[data-testid=docker-network-row][data-name=bridge]', SLOW);

  await page.fill('[data-testid=docker-network-name]', name);
  await page.fill('[data-testid=docker-network-subnet]', '172.31.300.0/24');
  assert.equal((await page.textContent('[data-testid=docker-network-problem]')).trim(), '无效的网络参数');
  assert.equal(await page.isDisabled('[data-testid=docker-network-create]'), true);
  await page.fill('[data-testid=docker-network-subnet]', '172.31.99.0/24');
  await page.click('[data-testid=docker-network-create]');
  const row = `[data-testid=docker-network-row][data-name="${name}"]`;
  const refused = '[data-testid=docker-networks-change-error]';
  await page.waitForSelector(`${row}, ${refused}`, SLOW);
  assert.equal(await page.locator(refused).count(), 0, await page.locator(refused).textContent().catch(() => ''));
  assert.equal((await page.textContent(`${row} [data-testid=docker-network-subnet-cell]`)).trim(), '172.31.99.0/24');
  assert.equal(await docker(machine, `network inspect -f '{{range .IPAM.Config}}{{.Subnet}}{{end}}' ${name}`), '172.31.99.0/24');

  await page.click(`${row} [data-testid=docker-network-delete]`);
  const del = question(page, '删除网络');
  assert.ok((await del.text()).includes(name));
  await del.answer('删除');
  await page.waitForSelector(row, { state: 'detached', ...SLOW });
  assert.doesNotMatch(await docker(machine, `network ls --format '{{.Name}}'`), new RegExp(`^${name}$`, 'm'));
  assert.doesNotMatch(page.url(), /guest=/);
});
