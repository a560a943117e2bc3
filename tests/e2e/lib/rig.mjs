// The test rig: tests/support/rig_peers (an OpenSSH server on a loopback port with a throw-away host key and
// the test account), one per run. Needs root, like the C++ suites that use the same peers.
import { Proc, firstExisting } from './procs.mjs';

/** Raised when the rig cannot run on this machine; tests turn it into a skip. */
export class RigUnavailable extends Error {}

export function rigBinary() {
  const bin = firstExisting(
    process.env.RIG_PEERS_BIN,
    'build/test/tests/support/rig_peers',
    'build/bench/tests/support/rig_peers',
  );
  if (!bin) throw new Error('rig_peers is not built (cmake --build build/test --target rig_peers), or set RIG_PEERS_BIN');
  return bin;
}

export class Rig {
  /** Starts rig_peers and waits for its description line. */
  static async start({ bin = rigBinary(), timeoutMs = 60000 } = {}) {
    // No kernel death guard: the rig must run its destructors (they stop sshd and remove its keys), which
    // it does when its stdin, our pipe, reaches EOF.
    const proc = new Proc('rig_peers', [bin], { stdin: 'pipe', guard: false });
    let line;
    try {
      line = await proc.nextLine(timeoutMs);
    } catch (err) {
      await proc.stop();
      throw err;
    }
    let info;
    try {
      info = line === null ? null : JSON.parse(line);
    } catch {
      info = null;
    }
    if (info?.skip) {
      await proc.stop();
      throw new RigUnavailable(info.skip);
    }
    if (!info?.ssh) {
      await proc.stop();
      throw new Error(`rig_peers did not describe its peers (got ${JSON.stringify(line)}); ${proc.describe()}`);
    }
    return new Rig(proc, info);
  }

  constructor(proc, info) {
    this.proc = proc;
    /** {host, port, user, password, key_path, key} of the OpenSSH server. */
    this.ssh = info.ssh;
    this.pending = Promise.resolve();
  }

  /** One request line to the rig, answered by one JSON line. Requests are serialised. */
  request(line, timeoutMs = 10000) {
    const next = this.pending.then(async () => {
      if (!this.proc.running()) throw new Error(`the rig is gone; ${this.proc.describe()}`);
      this.proc.child.stdin.write(`${line}\n`);
      const reply = await this.proc.nextLine(timeoutMs);
      if (reply === null) throw new Error(`the rig ended; ${this.proc.describe()}`);
      const j = JSON.parse(reply);
      if (j.error) throw new Error(`rig: ${j.error}`);
      return j;
    });
    this.pending = next.catch(() => {});
    return next;
  }

  /** Connections the rig's sshd holds now (one process per connection; a login in progress counts too). */
  async sshSessions() {
    return (await this.request('sessions')).sessions;
  }

  /** The fields of POST /api/servers for a server on the rig's sshd with password login. */
  serverPayload(extra = {}) {
    return {
      name: 'rig-sshd',
      host: this.ssh.host,
      port: this.ssh.port,
      username: this.ssh.user,
      auth_type: 'password',
      password: this.ssh.password,
      ...extra,
    };
  }

  /** Closes the rig's stdin (it stops its peers and exits) and waits; SIGTERM after `graceMs`. */
  async stop(graceMs = 10000) {
    if (this.proc.running()) this.proc.child.stdin.end();
    const timer = setTimeout(() => this.proc.signal('SIGTERM'), graceMs);
    await this.proc.exit;
    clearTimeout(timer);
  }
}
