// Pasting a copied or cut selection into a directory: which copy/move calls to make, and which names
// already exist there so the user can choose to overwrite or skip them all.
import { joinPath, normalizeTypedPath } from './remote-path'

export interface Clip {
  mode: 'copy' | 'cut'
  dir: string
  names: string[]
}

export interface PasteOp {
  name: string
  src: string
  dst: string
  overwrite: boolean
}

export type PastePlan =
  | { kind: 'cancel-cut' }
  | { kind: 'ops'; ops: PasteOp[]; conflicts: string[] }

export function planPaste(clip: Clip, targetDir: string, existing: Iterable<string>): PastePlan {
  const target = normalizeTypedPath(targetDir)
  // Moving entries onto themselves is no move at all: the cut is dropped instead.
  if (clip.mode === 'cut' && normalizeTypedPath(clip.dir) === target) return { kind: 'cancel-cut' }
  const present = new Set(existing)
  const ops = clip.names.map((name) => ({
    name,
    src: joinPath(normalizeTypedPath(clip.dir), name),
    dst: joinPath(target, name),
    overwrite: false,
  }))
  return { kind: 'ops', ops, conflicts: clip.names.filter((n) => present.has(n)) }
}

// The calls to make once the user has answered for the conflicting names ("覆盖全部" or "跳过全部").
export function resolvePaste(ops: PasteOp[], conflicts: string[], choice: 'overwrite' | 'skip'): PasteOp[] {
  const clash = new Set(conflicts)
  if (choice === 'skip') return ops.filter((o) => !clash.has(o.name))
  return ops.map((o) => ({ ...o, overwrite: clash.has(o.name) }))
}
