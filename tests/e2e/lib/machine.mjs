// The throw-away Debian 12 test machines (scripts/machine) for browser tests of features that change a server.
// scripts/test boots them and names their state files in HOSTDECK_TEST_MACHINE (the systemd-nspawn container)
// and HOSTDECK_TEST_MACHINE_QEMU (the QEMU machine, which alone runs Docker and has spare disks):
//
//   { kind, host, port, client_addresses, root_key, users: { opsadmin, opsuser }, disks, host_key, repo }
//
// One machine serves the whole run, shared with the C++ suites: a test puts back what it changed.
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import net from 'node:net';

/** True when host:port accepts a TCP connection within `timeoutMs`. */
function answers(host, port, timeoutMs = 3000) {
  return new Promise((resolve) => {
    const socket = net.connect({ host, port });
    const done = (ok) => {
      socket.destroy();
      resolve(ok);
    };
    socket.setTimeout(timeoutMs, () => done(false));
    socket.once('connect', () => done(true));
    socket.once('error', () => done(false));
  });
}

const variables = {
  nspawn: ['HOSTDECK_TEST_MACHINE', 'HOSTDECK_TEST_MACHINE_UNAVAILABLE'],
  qemu: ['HOSTDECK_TEST_MACHINE_QEMU', 'HOSTDECK_TEST_MACHINE_QEMU_UNAVAILABLE'],
};

/** { machine } or { why }: the state file of machine `kind` read and the guest found answering. */
async function load(kind) {
  const [variable, unavailable] = variables[kind];
  const path = process.env[variable];
  if (!path) {
    const why = process.env[unavailable];
    return { why: why ? `no test machine: ${why}` : `no test machine: scripts/test boots one (${variable} unset)` };
  }
  if (!existsSync(path)) {
    return { why: `no test machine: its state file ${path} does not exist (${variable}); scripts/machine/start writes it` };
  }
  let machine;
  try {
    machine = JSON.parse(readFileSync(path, 'utf8'));
  } catch (err) {
    return { why: `no test machine: unreadable state file ${path}: ${err.message}` };
  }
  if (!(await answers(machine.host, machine.port))) {
    return { why: `no test machine: the ${machine.kind} machine of ${path} does not answer on ${machine.host}:${machine.port}` };
  }
  return { machine };
}

const loaded = {};

/**
 * The run's test machine of `kind` ("nspawn" or "qemu"; the parsed state file), or null after marking test `t`
 * skipped with the reason.
 */
export async function needMachine(t, kind = 'nspawn') {
  loaded[kind] ??= load(kind);
  const { machine, why } = await loaded[kind];
  if (machine) return machine;
  t.skip(why);
  return null;
}

/**
 * Runs `cmd` in the guest as root through the OpenSSH client with the machine's key. Resolves with
 * { code, stdout, stderr } (code 255 when SSH itself failed); rejects when it runs past `timeoutMs`.
 */
export function machineRoot(machine, cmd, { timeoutMs = 120000 } = {}) {
  const args = [
    '-n', '-i', machine.root_key, '-p', String(machine.port),
    '-o', 'IdentitiesOnly=yes', '-o', 'BatchMode=yes', '-o', 'ConnectTimeout=10', '-o', 'LogLevel=ERROR',
    '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null',
    `root@${machine.host}`, '--', cmd,
  ];
  return new Promise((resolve, reject) => {
    const child = spawn('ssh', args, { stdio: ['ignore', 'pipe', 'pipe'] });
    const out = [];
    const err = [];
    child.stdout.on('data', (d) => out.push(d));
    child.stderr.on('data', (d) => err.push(d));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`machine: ${cmd}: no end after ${timeoutMs} ms`));
    }, timeoutMs);
    child.once('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    child.once('close', (code, signal) => {
      clearTimeout(timer);
      resolve({
        code: code ?? 128,
        stdout: Buffer.concat(out).toString('utf8'),
        stderr: Buffer.concat(err).toString('utf8') + (signal ? `\nssh ended by ${signal}` : ''),
      });
    });
  });
}
