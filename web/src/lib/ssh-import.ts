// What the host-key and SSH-configuration settings show and ask: the rows of a read configuration that can
// be picked, how a host's key and address read, the summary of an import, and the questions asked before
// forgetting or replacing a remembered host key.
import type { KeyStatus, SshConfigHost, SshImportResult } from '../api/ssh-config'
import type { Question } from '../pages/monitor/admin-confirm'

const KEY_STATUS_TEXT: Record<KeyStatus, string> = {
  ok: '私钥',
  none: '无私钥（导入后填写密码）',
  encrypted: '私钥受密码保护，已跳过',
  missing: '私钥文件不存在',
  invalid: '私钥无法读取',
}

// The hosts checked when a file has just been read: every one that can be imported.
export function defaultPicks(hosts: readonly SshConfigHost[]): Set<string> {
  return new Set(hosts.filter((h) => h.importable).map((h) => h.alias))
}

// The aliases to send, in the file's order: only picked hosts of this file that can be imported.
export function pickedAliases(hosts: readonly SshConfigHost[], picked: ReadonlySet<string>): string[] {
  return hosts.filter((h) => h.importable && picked.has(h.alias)).map((h) => h.alias)
}

// "user@host:port", without "user@" when the file names no user.
export function hostAddress(h: Pick<SshConfigHost, 'username' | 'host' | 'port'>): string {
  return `${h.username ? h.username + '@' : ''}${h.host}:${h.port}`
}

// The key column: the file's name (no directory) and what became of it.
export function keyText(h: Pick<SshConfigHost, 'identity_file' | 'key_status'>): string {
  const status = KEY_STATUS_TEXT[h.key_status] ?? h.key_status
  const name = h.identity_file.split(/[\\/]/).pop() ?? ''
  return h.key_status === 'none' || !name ? status : `${name} · ${status}`
}

export function keyProblem(status: KeyStatus): boolean {
  return status !== 'ok' && status !== 'none'
}

export function jumpText(h: Pick<SshConfigHost, 'proxy_jump'>): string {
  return h.proxy_jump ? `经 ${h.proxy_jump}` : ''
}

export interface ImportSummary {
  title: string
  // the saved servers' names; "alias → name" when a name was taken and the host saved under another
  names: string[]
  skipped: Array<{ alias: string; reason: string }>
}

export function importSummary(r: SshImportResult): ImportSummary {
  return {
    title: `已导入 ${r.imported.length} 台`,
    names: r.imported.map((i) => (i.name === i.alias ? i.name : `${i.alias} → ${i.name}`)),
    skipped: r.skipped,
  }
}

// After an import the saved hosts now exist under their alias (or, renamed, the alias was taken already),
// and are no longer picked; skipped ones stay picked so they can be retried, e.g. with renaming.
export function afterImport(
  hosts: readonly SshConfigHost[],
  picked: ReadonlySet<string>,
  r: SshImportResult,
): { hosts: SshConfigHost[]; picked: Set<string> } {
  const saved = new Set(r.imported.map((i) => i.alias))
  return {
    hosts: hosts.map((h) => (saved.has(h.alias) ? { ...h, exists: true } : h)),
    picked: new Set([...picked].filter((a) => !saved.has(a))),
  }
}

export function forgetQuestion(addr: string): Question {
  return {
    title: '忘记主机密钥',
    text: `确定忘记 ${addr} 的主机密钥吗？下次连接时将接受并记住该服务器出示的任何密钥。`,
    positiveText: '忘记',
  }
}

export function trustQuestion(addr: string, presented: { type: string; fingerprint: string }): Question {
  return {
    title: '信任新的主机密钥',
    text: `${addr} 出示的主机密钥与记住的不同：`,
    code: `${presented.type} ${presented.fingerprint}`,
    warning:
      '如果该服务器没有重装系统，也没有有意更换主机密钥，这可能意味着有人正在拦截连接（中间人攻击）。' +
      '请先与服务器管理员核对指纹，确认一致后再信任。',
    positiveText: '信任',
  }
}
