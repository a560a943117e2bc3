// Permission bits as the permissions dialog shows them: three rows (owner, group, others) of read, write
// and execute boxes, or an octal number of 3 or 4 digits (the fourth for set-id and sticky bits).

export type ModeBits = [boolean, boolean, boolean][]

export const OCTAL_MODE_ERROR = '请输入 3-4 位八进制（0-7）'

export function modeToBits(mode: number): ModeBits {
  return [6, 3, 0].map((shift) => {
    const v = (mode >> shift) & 7
    return [(v & 4) !== 0, (v & 2) !== 0, (v & 1) !== 0] as [boolean, boolean, boolean]
  })
}

// The mode of the boxes; bits above the nine (set-id, sticky) are kept from `rest`.
export function bitsToMode(bits: ModeBits, rest = 0): number {
  let mode = rest & ~0o777
  bits.forEach((row, i) => {
    const v = (row[0] ? 4 : 0) | (row[1] ? 2 : 0) | (row[2] ? 1 : 0)
    mode |= v << (6 - 3 * i)
  })
  return mode
}

export function parseOctalMode(text: string): number | null {
  const t = text.trim()
  return /^[0-7]{3,4}$/.test(t) ? parseInt(t, 8) : null
}

export function octalText(mode: number): string {
  return (mode & 0o7777).toString(8).padStart(3, '0')
}

// "rwxr-x---" for the listing.
export function modeString(mode: number): string {
  return modeToBits(mode)
    .map(([r, w, x]) => (r ? 'r' : '-') + (w ? 'w' : '-') + (x ? 'x' : '-'))
    .join('')
}

// Whether `user` plainly cannot write a file of this mode and owner: another user's file with no write bit
// for group or others, or the user's own without its owner write bit. Unknown (group membership, ACLs, no
// owner shown) counts as writable, so a badge never warns wrongly; root writes everything.
export function plainlyReadOnly(mode: number, owner: string | undefined, user: string): boolean {
  if (user === 'root' || !owner) return false
  if (owner === user) return (mode & 0o200) === 0
  return (mode & 0o022) === 0
}
