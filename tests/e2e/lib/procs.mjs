// Child processes of a browser-test run or a web benchmark, and their clean-up.
//
// Every process started here is tracked until it is stopped. The run ends them all:
// - on a normal end, through shutdownAll() (the test entry calls it after the last test);
// - on SIGINT, SIGTERM or SIGHUP, through the same shutdownAll() and then exit 128 + signal;
// - when this process dies without clean-up (SIGKILL, a crash), through the children's own guards:
//   servers are started under `setpriv --pdeathsig KILL`, so the kernel kills them with us, and the test
//   rig ends when its stdin (a pipe from us) reaches EOF.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, createWriteStream } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import net from 'node:net';
import { fileURLToPath } from 'node:url';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

/** The first of `candidates` (paths relative to the repository root) that exists, as an absolute path. */
export function firstExisting(...candidates) {
  for (const c of candidates) {
    if (!c) continue;
    const p = path.resolve(repoRoot, c);
    if (existsSync(p)) return p;
  }
  return null;
}

let pdeathsigPrefix;
/** ['setpriv', '--pdeathsig', 'KILL'] when setpriv supports it here, else []. */
function deathGuard() {
  if (pdeathsigPrefix === undefined) {
    pdeathsigPrefix = [];
    try {
      const help = execFileSync('setpriv', ['--help'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
      if (help.includes('--pdeathsig')) pdeathsigPrefix = ['setpriv', '--pdeathsig', 'KILL'];
    } catch {
      // no setpriv: the run's own clean-up still stops the child
    }
  }
  return pdeathsigPrefix;
}

const live = new Set(); // Proc
const cleanups = new Set(); // async () => void, run by shutdownAll (the browser, temp directories)

/** Registers `fn` to run at shutdownAll(); returns a function that unregisters it. */
export function onShutdown(fn) {
  cleanups.add(fn);
  return () => cleanups.delete(fn);
}

/** A fresh directory under the system temp dir, removed at shutdown unless HOSTDECK_E2E_KEEP is set. */
export function tempDir(prefix) {
  const dir = mkdtempSync(path.join(tmpdir(), prefix));
  onShutdown(async () => removeDir(dir));
  return dir;
}

export function removeDir(dir) {
  if (!process.env.HOSTDECK_E2E_KEEP) rmSync(dir, { recursive: true, force: true });
}

/** A port that was free on 127.0.0.1 a moment ago. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

/**
 * A tracked child process. `lines()` yields its stdout line by line (also the lines that arrived
 * before the call); stderr is kept in memory (the last 64 KiB) and, when `logFile` is given, written there.
 */
export class Proc {
  constructor(name, argv, { env, cwd, guard = true, stdin = 'ignore', logFile } = {}) {
    this.name = name;
    this.argv = argv;
    const full = guard ? [...deathGuard(), ...argv] : argv;
    // Own process group: a Ctrl-C at the terminal reaches us, and we stop the children in order.
    this.child = spawn(full[0], full.slice(1), {
      env: env ?? process.env,
      cwd,
      detached: true,
      stdio: [stdin, 'pipe', 'pipe'],
    });
    this.pid = this.child.pid;
    this.stderrTail = '';
    this.exit = new Promise((resolve) => {
      this.child.once('error', (err) => {
        this.stderrTail += `\n${err.message}`;
        resolve({ code: null, signal: null, error: err });
      });
      this.child.once('exit', (code, signal) => resolve({ code, signal }));
    });
    this.exited = null;
    this.exit.then((e) => {
      this.exited = e;
      live.delete(this);
    });
    live.add(this);

    const log = logFile ? createWriteStream(logFile) : null;
    this.child.stderr.on('data', (d) => {
      log?.write(d);
      this.stderrTail = (this.stderrTail + d.toString()).slice(-65536);
    });
    this.child.stderr.on('end', () => log?.end());

    this.lineQueue = [];
    this.lineWaiters = [];
    let partial = '';
    this.child.stdout.on('data', (d) => {
      partial += d.toString();
      let nl;
      while ((nl = partial.indexOf('\n')) >= 0) {
        this.pushLine(partial.slice(0, nl).replace(/\r$/, ''));
        partial = partial.slice(nl + 1);
      }
    });
    this.child.stdout.on('end', () => this.pushLine(null));
  }

  pushLine(line) {
    const w = this.lineWaiters.shift();
    if (w) w(line);
    else this.lineQueue.push(line);
  }

  /** The next stdout line, or null at EOF; throws after `timeoutMs`, quoting stderr. */
  nextLine(timeoutMs = 30000) {
    if (this.lineQueue.length) return Promise.resolve(this.lineQueue.shift());
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        const i = this.lineWaiters.indexOf(waiter);
        if (i >= 0) this.lineWaiters.splice(i, 1);
        reject(new Error(`${this.name} printed no line within ${timeoutMs} ms; ${this.describe()}`));
      }, timeoutMs);
      const waiter = (line) => {
        clearTimeout(timer);
        resolve(line);
      };
      this.lineWaiters.push(waiter);
    });
  }

  running() {
    return this.exited === null;
  }

  describe() {
    const state = this.exited
      ? `exited (${this.exited.signal ?? this.exited.code})`
      : 'running';
    return `${this.name} (pid ${this.pid}, ${state}), stderr: ${this.stderrTail.slice(-4000) || '(empty)'}`;
  }

  /** Sends `signal` to the child's process group (falls back to the child alone). */
  signal(signal) {
    if (!this.running()) return;
    try {
      process.kill(-this.pid, signal);
    } catch {
      try {
        this.child.kill(signal);
      } catch {
        // already gone
      }
    }
  }

  /** SIGTERM, then SIGKILL after `graceMs`; resolves with how it exited. Safe to call more than once. */
  async stop(graceMs = 10000) {
    if (this.running()) {
      this.signal('SIGTERM');
      const timer = setTimeout(() => this.signal('SIGKILL'), graceMs);
      await this.exit;
      clearTimeout(timer);
    }
    return this.exited;
  }
}

let shuttingDown = null;

/** Runs every registered clean-up (newest first) and stops every live child. */
export function shutdownAll() {
  if (!shuttingDown) {
    shuttingDown = (async () => {
      for (const fn of [...cleanups].reverse()) {
        cleanups.delete(fn);
        try {
          await fn();
        } catch (err) {
          process.stderr.write(`clean-up failed: ${err?.stack ?? err}\n`);
        }
      }
      await Promise.all([...live].map((p) => p.stop(5000)));
    })().finally(() => {
      shuttingDown = null;
    });
  }
  return shuttingDown;
}

// Interrupted: clean up within a bound, then leave with the usual status.
const SIGNAL_CODES = { SIGINT: 2, SIGTERM: 15, SIGHUP: 1 };
for (const [sig, num] of Object.entries(SIGNAL_CODES)) {
  process.on(sig, () => {
    process.stderr.write(`\n${sig}: stopping the browser, servers and rig\n`);
    const hard = setTimeout(() => process.exit(128 + num), 15000);
    hard.unref();
    shutdownAll().finally(() => process.exit(128 + num));
  });
}

// Last resort when the process exits with children still tracked (an uncaught error): the kernel guard
// covers the servers, but a signal now is faster and also reaches children without the guard.
process.on('exit', () => {
  for (const p of live) {
    try {
      process.kill(-p.pid, 'SIGTERM');
    } catch {
      // gone
    }
  }
});

/**
 * For scripts outside the test runner (the benchmarks): an uncaught error stops everything started here
 * (temporary directories included) before the process exits with status 1.
 */
export function cleanUpOnCrash() {
  const crash = (err) => {
    process.stderr.write(`${err?.stack ?? err}\n`);
    const hard = setTimeout(() => process.exit(1), 15000);
    hard.unref();
    shutdownAll().finally(() => process.exit(1));
  };
  process.on('uncaughtException', crash);
  process.on('unhandledRejection', crash);
}
