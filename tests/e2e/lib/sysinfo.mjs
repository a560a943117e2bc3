// Process facts from /proc, for the benchmarks and for tests that count what a run started.
import { readFileSync, readdirSync } from 'node:fs';

function statusField(pid, field) {
  let text;
  try {
    text = readFileSync(`/proc/${pid}/status`, 'utf8');
  } catch {
    return null;
  }
  const m = text.match(new RegExp(`^${field}:\\s+(\\d+)`, 'm'));
  return m ? Number(m[1]) : null;
}

/** VmRSS of `pid` in KiB, or null when it is gone. */
export function rssKiB(pid) {
  return statusField(pid, 'VmRSS');
}

/** Proportional set size of `pid` in KiB (shared pages split among their users), or null. */
export function pssKiB(pid) {
  try {
    const m = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+)/m);
    return m ? Number(m[1]) : null;
  } catch {
    return null;
  }
}

/** Every live process as {pid, ppid, comm, uid, state}. */
export function processes() {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
      const open = stat.indexOf('(');
      const close = stat.lastIndexOf(')');
      const [state, ppid] = stat.slice(close + 2).split(' ');
      const uid = statusField(name, 'Uid');
      out.push({ pid: Number(name), ppid: Number(ppid), comm: stat.slice(open + 1, close), uid, state });
    } catch {
      // ended while we looked
    }
  }
  return out;
}

/** The pids of `pid`'s descendants. */
export function descendants(pid, procs = processes()) {
  const byParent = new Map();
  for (const p of procs) {
    if (!byParent.has(p.ppid)) byParent.set(p.ppid, []);
    byParent.get(p.ppid).push(p);
  }
  const out = [];
  const stack = [pid];
  while (stack.length) {
    for (const c of byParent.get(stack.pop()) ?? []) {
      out.push(c);
      stack.push(c.pid);
    }
  }
  return out;
}

/** The numeric uid of a local account, or null. */
export function uidOf(user) {
  for (const line of readFileSync('/etc/passwd', 'utf8').split('\n')) {
    const f = line.split(':');
    if (f[0] === user) return Number(f[2]);
  }
  return null;
}

/** Live shells (bash or sh, not zombies) of the account `uid`. */
export function shellsOf(uid) {
  return processes().filter((p) => p.uid === uid && p.state !== 'Z' && (p.comm === 'bash' || p.comm === 'sh'));
}
