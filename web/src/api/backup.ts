// The whole-installation backup: the file export and the import of a document.
import { api, responseError } from './client'
import { attachmentName, defaultBackupName, type BackupDocument, type ImportStats } from '../lib/backup-file'

export type ImportMode = 'merge' | 'overwrite'

async function downloaded(res: Response): Promise<{ name: string; data: Uint8Array }> {
  if (!res.ok) throw await responseError(res, '导出失败')
  const name = attachmentName(res.headers.get('Content-Disposition')) ?? defaultBackupName(new Date())
  return { name, data: new Uint8Array(await res.arrayBuffer()) }
}

export const backupApi = {
  // The backup file as the server names it, with the given appearance preferences inside. With a
  // passphrase the file is sealed with it (sent in the body, never in the address).
  async exportFile(browserPrefs: Record<string, string>, passphrase = ''): Promise<{ name: string; data: Uint8Array }> {
    if (passphrase) {
      return downloaded(
        await fetch('/api/backup/export-file', {
          method: 'POST',
          credentials: 'same-origin',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ passphrase, browser_prefs: browserPrefs }),
        }),
      )
    }
    const url = '/api/backup/export-file?browser_prefs=' + encodeURIComponent(JSON.stringify(browserPrefs))
    return downloaded(await fetch(url, { credentials: 'same-origin' }))
  },

  import: async (doc: BackupDocument, mode: ImportMode) =>
    (await api.post<{ ok: boolean; stats: ImportStats }>('/api/backup/import', { version: doc.version, mode, data: doc.data }, { guest: null }))
      .stats,

  // A sealed file: the server opens it with the passphrase.
  importEncrypted: async (file: Record<string, unknown>, passphrase: string, mode: ImportMode) =>
    (await api.post<{ ok: boolean; stats: ImportStats }>('/api/backup/import', { mode, encrypted: file, passphrase }, { guest: null }))
      .stats,
}
