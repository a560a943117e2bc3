// Resident memory of the hostdeck process serving ten terminal tabs of one browser page.
//
// A server on the rig's sshd is saved; the workspace is opened with ten tabs in session storage (as a
// reload leaves them), each of which attaches a shell of its own. Once the ten shells run under the rig's
// sshd, VmRSS of the hostdeck process is read. Printed beside, from the same run:
//   - the same process's VmRSS just before the page was opened (logged in, server saved);
//   - ten `ssh -tt` clients logged in to the same sshd: their VmRSS summed (and their summed proportional
//     set size, which counts the libraries they share once).
//
// Usage: node bench/web_memory.mjs (bench/run.sh web_memory builds the release binary and the rig first).
// Needs root (the rig's sshd). HOSTDECK_BIN picks the binary, RIG_PEERS_BIN the rig.
import { randomUUID } from 'node:crypto';
import path from 'node:path';
import { Proc, cleanUpOnCrash, shutdownAll } from '../tests/e2e/lib/procs.mjs';
import { Rig } from '../tests/e2e/lib/rig.mjs';
import { Hostdeck } from '../tests/e2e/lib/hostdeck.mjs';
import { launchChromium, newSession } from '../tests/e2e/lib/browser.mjs';
import { descendants, processes, pssKiB, rssKiB, uidOf } from '../tests/e2e/lib/sysinfo.mjs';
import { releaseBinary, benchRigBinary, mib, table } from '../tests/e2e/lib/bench.mjs';

cleanUpOnCrash();
const TABS = 10;
const SHELLS_WAIT_MS = 60000;
const SETTLE_MS = 2000;

const sleep = (t) => new Promise((r) => setTimeout(r, t));
const bin = releaseBinary();
const rig = await Rig.start({ bin: benchRigBinary() });
const uid = uidOf(rig.ssh.user);

// Shells of the test account running under the rig's sshd (each session's login shell).
function rigShells() {
  return descendants(rig.proc.pid, processes()).filter((p) => p.uid === uid && p.state !== 'Z' && (p.comm === 'bash' || p.comm === 'sh'));
}

// Waits until at least `n` shells run under the rig's sshd; returns how many did.
async function waitShells(n) {
  const deadline = Date.now() + SHELLS_WAIT_MS;
  let count = rigShells().length;
  while (count < n && Date.now() < deadline) {
    await sleep(200);
    count = rigShells().length;
  }
  return count;
}

const notes = [];
const hd = await Hostdeck.start({ bin, password: 'bench-password', env: { ASAN_OPTIONS: '' } });
const saved = await hd.api.createServer(rig.serverPayload({ name: 'memory-bench' }));
const record = (await hd.api.servers()).find((s) => s.id === saved.id);
const tabs = Array.from({ length: TABS }, () => {
  const sid = randomUUID();
  return { sid, server: { ...record, sid } };
});

const browser = await launchChromium();
const session = await newSession(browser, { baseURL: hd.url, api: hd.api });
// Session storage as the workspace left it; set before the application reads it, on the first load only.
await session.context.addInitScript(
  ([open, active]) => {
    if (!sessionStorage.getItem('open_tabs')) {
      sessionStorage.setItem('open_tabs', open);
      sessionStorage.setItem('open_tabs_active', active);
    }
  },
  [JSON.stringify(tabs), tabs[0].sid],
);

await sleep(SETTLE_MS);
const rssBefore = hd.rssKiB();
const shellsBefore = rigShells().length;
await session.page.goto('/workspace');
const shellsUp = (await waitShells(shellsBefore + TABS)) - shellsBefore;
let rssTabs = NaN;
if (shellsUp >= TABS) {
  await sleep(SETTLE_MS);
  rssTabs = hd.rssKiB();
} else {
  notes.push(`hostdeck: ${shellsUp} of ${TABS} tab shells started within ${SHELLS_WAIT_MS} ms (page at ${session.page.url()})`);
}
const pageErrors = session.errors.unexpected();
if (pageErrors.length) notes.push(`the page reported errors: ${pageErrors.map((e) => e.text.split('\n')[0]).join(' | ')}`);
await session.context.close();

// The reference: ten OpenSSH clients with a PTY each, kept open by their stdin.
const sshBase = rigShells().length;
const clients = [];
for (let i = 0; i < TABS; i++) {
  clients.push(
    new Proc(`ssh -tt ${i}`, [
      'sshpass', '-e', 'ssh', '-tt', '-F', '/dev/null', '-p', String(rig.ssh.port),
      '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null', '-o', 'LogLevel=ERROR',
      '-o', 'PubkeyAuthentication=no', `${rig.ssh.user}@${rig.ssh.host}`,
    ], { env: { ...process.env, SSHPASS: rig.ssh.password }, stdin: 'pipe' }),
  );
}
const sshUp = (await waitShells(sshBase + TABS)) - sshBase;
let sshRss = NaN;
let sshPss = NaN;
if (sshUp >= TABS) {
  await sleep(SETTLE_MS);
  const all = processes();
  const sshPids = clients.flatMap((c) => descendants(c.pid, all).filter((p) => p.comm === 'ssh').map((p) => p.pid));
  if (sshPids.length === TABS) {
    sshRss = sshPids.reduce((sum, pid) => sum + (rssKiB(pid) ?? NaN), 0);
    sshPss = sshPids.reduce((sum, pid) => sum + (pssKiB(pid) ?? NaN), 0);
  } else notes.push(`found ${sshPids.length} ssh client processes instead of ${TABS}`);
} else {
  notes.push(`ssh -tt: ${sshUp} of ${TABS} shells started; first client: ${clients[0].describe()}`);
}
await Promise.all(clients.map((c) => c.stop(3000)));

console.log(`web terminals, resident memory (${path.relative(process.cwd(), bin)})`);
table([
  ['figure', 'value'],
  ['hostdeck VmRSS before opening the workspace', mib(rssBefore)],
  [`hostdeck VmRSS with ${TABS} terminal tabs`, mib(rssTabs)],
  ['  growth per tab', Number.isFinite(rssTabs) ? mib((rssTabs - rssBefore) / TABS) : 'n/a'],
  [`${TABS} ssh -tt clients, VmRSS summed`, mib(sshRss)],
  [`${TABS} ssh -tt clients, PSS summed`, mib(sshPss)],
]);
for (const n of notes) console.log(`note: ${n}`);

await hd.stop().catch((err) => console.log(`note: ${err.message}`));
await rig.stop();
await shutdownAll();
process.exitCode = Number.isFinite(rssTabs) && Number.isFinite(sshRss) ? 0 : 1;
