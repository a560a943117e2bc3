// Reading an OpenSSH client configuration on the machine running the program, and saving chosen hosts of
// it as servers.
import { api } from './client'

export type KeyStatus = 'ok' | 'encrypted' | 'missing' | 'invalid' | 'none'

export interface SshConfigHost {
  alias: string
  host: string
  port: number
  username: string
  identity_file: string
  key_status: KeyStatus
  // OpenSSH form: "bastion", a chain "a,b", or "user@host:port"; "" for a direct connection
  proxy_jump: string
  notes: string[]
  // a saved server already has this name
  exists: boolean
  importable: boolean
  reason: string
}

export interface SshConfigFile {
  path: string
  notes: string[]
  hosts: SshConfigHost[]
}

export type OnConflict = 'skip' | 'rename'

export interface SshImportRequest {
  path: string
  aliases: string[]
  group_id: number | null
  on_conflict: OnConflict
}

export interface SshImportResult {
  imported: Array<{ alias: string; id: number; name: string }>
  skipped: Array<{ alias: string; reason: string }>
}

const noGuest = { guest: null }

export const sshConfigApi = {
  // An empty path reads the default file (~/.ssh/config of the user running the program).
  read: (path: string) => api.post<SshConfigFile>('/api/ssh-config/read', { path }, noGuest),
  import: (req: SshImportRequest) => api.post<SshImportResult>('/api/ssh-config/import', req, noGuest),
}
