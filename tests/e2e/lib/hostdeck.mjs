// The real binary in -serve mode, each instance with a fresh data directory.
import path from 'node:path';
import { Proc, firstExisting, tempDir, removeDir } from './procs.mjs';
import { Api } from './api.mjs';
import { rssKiB } from './sysinfo.mjs';

/** HOSTDECK_BIN, else the sanitizer test build's binary. */
export function testBinary() {
  const bin = firstExisting(process.env.HOSTDECK_BIN, 'build/test/src/hostdeck');
  if (!bin) throw new Error('build/test/src/hostdeck is not built, or set HOSTDECK_BIN');
  return bin;
}

export class Hostdeck {
  /**
   * Starts `bin -serve` on a data directory (a fresh one unless `dataDir` is given) and waits for the
   * base URL it prints. With `password`, the first-run setup is done through the API, so `api` holds a
   * logged-in session.
   */
  static async start({ bin = testBinary(), dataDir, password, env = {}, timeoutMs = 60000 } = {}) {
    const dir = dataDir ?? tempDir('hostdeck-e2e-');
    const proc = new Proc('hostdeck', [bin, '-serve'], {
      env: {
        ...process.env,
        HOSTDECK_DB: path.join(dir, 'hostdeck.db'),
        // Leaks are the C++ suites' business; here a report at exit would only cost time (the last
        // setting of an option wins).
        ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'detect_leaks=0'].filter(Boolean).join(':'),
        ...env,
      },
      logFile: path.join(dir, 'hostdeck.stderr'),
    });
    // The base URL is the first line, except on a first run, which notes the new master key before it.
    let url = null;
    const before = [];
    try {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const line = await proc.nextLine(Math.max(1, deadline - Date.now()));
        if (line === null || /^http:\/\/[^/\s]+$/.test(line)) {
          url = line;
          break;
        }
        before.push(line);
        if (before.length > 5) break;
      }
    } catch (err) {
      await proc.stop();
      throw err;
    }
    if (!url) {
      await proc.stop();
      throw new Error(`hostdeck printed no base URL (stdout: ${JSON.stringify(before)}); ${proc.describe()}`);
    }
    const hd = new Hostdeck(proc, url, dir, !dataDir);
    // Before the first setup, the one-time code the setup form asks for is printed on the line after the URL.
    const status = await hd.api.get('/api/setup/status');
    if (status.setup_code_required) {
      const line = await proc.nextLine(10000);
      hd.setupCode = /设置码[^:]*: *([A-Z0-9-]+)$/.exec(line ?? '')?.[1] ?? null;
      if (!hd.setupCode) {
        await hd.stop().catch(() => {});
        throw new Error(`hostdeck printed no setup code after the URL (got ${JSON.stringify(line)})`);
      }
    }
    if (password !== undefined) {
      if (status.setup_required) await hd.api.setup(password, hd.setupCode);
      else await hd.api.login(password);
      hd.password = password;
    }
    return hd;
  }

  constructor(proc, url, dataDir, ownsDir) {
    this.proc = proc;
    this.url = url;
    this.dataDir = dataDir;
    this.ownsDir = ownsDir;
    this.password = undefined;
    this.setupCode = null;
    this.api = new Api(url);
  }

  get pid() {
    return this.proc.pid;
  }

  /** Resident memory of the process now, in KiB (VmRSS). */
  rssKiB() {
    return rssKiB(this.pid);
  }

  /**
   * SIGTERM and wait. Throws when the process had already died, or did not end cleanly (status 0)
   * within `graceMs`: a crash or a sanitizer report is a failure of whoever stops it.
   */
  async stop(graceMs = 15000) {
    const diedBefore = !this.proc.running();
    const exited = await this.proc.stop(graceMs);
    if (this.ownsDir) removeDir(this.dataDir);
    if (diedBefore || exited.code !== 0) {
      throw new Error(`hostdeck ${diedBefore ? 'had died before it was stopped' : 'did not stop cleanly'}; ${this.proc.describe()}`);
    }
  }
}
