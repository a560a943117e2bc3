// Session ids name a persistent terminal on the server ("srv:<id>:<sid>"); a reload re-attaches by sid.

type UUIDSource = { randomUUID?: () => string } | null | undefined

const BASE36 = '0123456789abcdefghijklmnopqrstuvwxyz'

export function newSessionId(
  crypto: UUIDSource = globalThis.crypto,
  now: () => number = Date.now,
  random: () => number = Math.random,
): string {
  if (crypto && typeof crypto.randomUUID === 'function') {
    try {
      return crypto.randomUUID()
    } catch {
      // randomUUID exists but throws outside secure contexts in some browsers
    }
  }
  let tail = ''
  for (let i = 0; i < 8; i++) tail += BASE36[Math.floor(random() * 36) % 36]
  return `sid-${now().toString(36)}-${tail}`
}
