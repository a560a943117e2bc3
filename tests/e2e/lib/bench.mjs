// Helpers of the web benchmarks in bench/ (they reuse this harness): the release binaries and figures.
import { firstExisting } from './procs.mjs';

/** HOSTDECK_BIN, else the benchmark build's binary, else the release build's. */
export function releaseBinary() {
  const bin = firstExisting(process.env.HOSTDECK_BIN, 'build/bench/src/hostdeck', 'build/release/src/hostdeck');
  if (!bin) throw new Error('no release binary: run bench/run.sh (it builds build/bench), or set HOSTDECK_BIN');
  return bin;
}

/** RIG_PEERS_BIN, else the benchmark build's rig, else the test build's. */
export function benchRigBinary() {
  const bin = firstExisting(process.env.RIG_PEERS_BIN, 'build/bench/tests/support/rig_peers', 'build/test/tests/support/rig_peers');
  if (!bin) throw new Error('rig_peers is not built: run bench/run.sh, or set RIG_PEERS_BIN');
  return bin;
}

export function median(values) {
  if (!values.length) return NaN;
  const s = [...values].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}

export const ms = (v) => (Number.isFinite(v) ? `${v.toFixed(0)} ms` : 'n/a');
export const mib = (kib) => (Number.isFinite(kib) ? `${(kib / 1024).toFixed(1)} MiB` : 'n/a');

/** Prints rows of [label, ...cells] as aligned columns. */
export function table(rows) {
  const widths = [];
  for (const r of rows) r.forEach((c, i) => (widths[i] = Math.max(widths[i] ?? 0, String(c).length)));
  for (const r of rows) console.log(r.map((c, i) => (i === 0 ? String(c).padEnd(widths[i]) : String(c).padStart(widths[i]))).join('  '));
}
