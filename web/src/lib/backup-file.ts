// Backup files as the page handles them: the structure check before an import, the appearance
// preferences carried along on export, the file name of the download, and the counts an import reports.

export const BACKUP_VERSION = 1
export const INVALID_BACKUP = '不是有效的备份文件（版本或结构不正确）'

export interface BackupDocument {
  version: number
  data: Record<string, unknown>
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

/** The version and data of a backup file's text, or null when it is not a backup this version reads. */
export function readBackupFile(text: string): BackupDocument | null {
  let doc: unknown
  try {
    doc = JSON.parse(text.replace(/^\uFEFF/, ''))
  } catch {
    return null
  }
  if (!isObject(doc) || doc.version !== BACKUP_VERSION || !isObject(doc.data)) return null
  return { version: BACKUP_VERSION, data: doc.data }
}

// A backup file sealed with a passphrase: the server opens it, so the page only recognises it.
export const ENCRYPTED_BACKUP_FORMAT = 'hostdeck-encrypted-backup'
export const MIN_BACKUP_PASSPHRASE = 8

/** The sealed file as read, when the text is one; null otherwise. */
export function readEncryptedBackup(text: string): Record<string, unknown> | null {
  let doc: unknown
  try {
    doc = JSON.parse(text.replace(/^\uFEFF/, ''))
  } catch {
    return null
  }
  if (!isObject(doc) || doc.format !== ENCRYPTED_BACKUP_FORMAT || typeof doc.ciphertext !== 'string') return null
  return doc
}

/** Why a passphrase chosen for export cannot be used, or '' when it can. */
export function passphraseProblem(passphrase: string, confirm: string): string {
  if (passphrase.length < MIN_BACKUP_PASSPHRASE) return `备份密码至少 ${MIN_BACKUP_PASSPHRASE} 位`
  if (passphrase !== confirm) return '两次输入的备份密码不一致'
  return ''
}

// The local appearance preferences a backup carries, by their local storage keys.
export const BROWSER_PREF_KEYS = ['theme', 'custom_theme', 'background_settings', 'terminal_prefs'] as const

/** The preferences that are set, as stored (texts), keyed by storage key. */
export function browserPrefs(read: (key: string) => string | null): Record<string, string> {
  const prefs: Record<string, string> = {}
  for (const key of BROWSER_PREF_KEYS) {
    const v = read(key)
    if (v !== null) prefs[key] = v
  }
  return prefs
}

const pad = (n: number) => String(n).padStart(2, '0')

/** The name a backup is saved under when the answer names none: hostdeck-backup-YYYYMMDD-HHMMSS.json, local time. */
export function defaultBackupName(now: Date): string {
  const day = `${now.getFullYear()}${pad(now.getMonth() + 1)}${pad(now.getDate())}`
  const time = `${pad(now.getHours())}${pad(now.getMinutes())}${pad(now.getSeconds())}`
  return `hostdeck-backup-${day}-${time}.json`
}

/** The file name of an attachment's Content-Disposition: the UTF-8 "filename*" form first, else "filename". */
export function attachmentName(header: string | null): string | null {
  if (!header) return null
  const extended = /filename\*\s*=\s*UTF-8''([^;]+)/i.exec(header)
  if (extended) {
    try {
      const name = decodeURIComponent(extended[1].trim())
      if (name) return name
    } catch {
      // malformed escapes: try the plain form
    }
  }
  const plain = /filename\s*=\s*"([^"]*)"/i.exec(header) ?? /filename\s*=\s*([^;]+)/i.exec(header)
  const name = plain?.[1].trim()
  return name ? name : null
}

export interface ImportStats {
  groups: number
  servers: number
  proxies: number
  quick_commands: number
  providers: number
  models: number
  chats: number
  messages: number
}

/** The counts an import reports to the user, labelled. */
export function importSummary(s: ImportStats): Array<{ key: keyof ImportStats; label: string; count: number }> {
  return [
    { key: 'groups', label: '分组', count: s.groups },
    { key: 'servers', label: '主机', count: s.servers },
    { key: 'quick_commands', label: '快捷命令', count: s.quick_commands },
    { key: 'providers', label: 'AI 厂商', count: s.providers },
    { key: 'chats', label: '会话', count: s.chats },
  ]
}
