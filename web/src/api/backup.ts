// The whole-installation backup: the file export and the import of a document.
import { api, ApiError } from './client'
import { attachmentName, defaultBackupName, type BackupDocument, type ImportStats } from '../lib/backup-file'

export type ImportMode = 'merge' | 'overwrite'

export const backupApi = {
  // The backup file as the server names it, with the given appearance preferences inside.
  async exportFile(browserPrefs: Record<string, string>): Promise<{ name: string; data: Uint8Array }> {
    const url = '/api/backup/export-file?browser_prefs=' + encodeURIComponent(JSON.stringify(browserPrefs))
    const res = await fetch(url, { credentials: 'same-origin' })
    if (!res.ok) {
      let text = ''
      try {
        const body = (await res.json()) as { error?: unknown }
        if (typeof body?.error === 'string') text = body.error
      } catch {
        // not JSON
      }
      throw new ApiError(res.status, text || res.statusText || '导出失败')
    }
    const name = attachmentName(res.headers.get('Content-Disposition')) ?? defaultBackupName(new Date())
    return { name, data: new Uint8Array(await res.arrayBuffer()) }
  },

  import: async (doc: BackupDocument, mode: ImportMode) =>
    (await api.post<{ ok: boolean; stats: ImportStats }>('/api/backup/import', { version: doc.version, mode, data: doc.data }, { guest: null }))
      .stats,
}
