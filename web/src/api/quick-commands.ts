// Saved quick commands, and running a finished command on one server or on several at once.
import { api, serverPath } from './client'
import type { QuickCommand, QuickCommandPayload } from '../lib/quick-command'

export interface RunResult {
  output: string
  // "" when the command ran
  error: string
}

export interface BatchResult extends RunResult {
  server_id: number
  name: string
  host: string
}

const noGuest = { guest: null }

export const quickCommandsApi = {
  // Everything, for a logged-in user.
  list: async () => (await api.get<{ commands: QuickCommand[] | null }>('/api/quick-commands', noGuest)).commands ?? [],
  // Only those of scope "all": what a guest connection is offered.
  guestList: async () => (await api.get<{ commands: QuickCommand[] | null }>('/api/guest/quick-commands')).commands ?? [],
  create: (p: QuickCommandPayload) => api.post<QuickCommand>('/api/quick-commands', p, noGuest),
  update: (id: number, p: QuickCommandPayload) => api.put(`/api/quick-commands/${id}`, p, noGuest),
  remove: (id: number) => api.del(`/api/quick-commands/${id}`, noGuest),

  // On a saved server, or on a quick connection (server id 0) named by its guest token.
  // Both answer once every command has ended (30 s at most each); aborting the call ends the runs.
  run: (serverId: number, guest: string | null, command: string, signal?: AbortSignal) =>
    api.post<RunResult>(serverPath(serverId, 'run-command', guest), { command }, { guest, signal }),
  runBatch: async (serverIds: number[], command: string, signal?: AbortSignal) =>
    (
      await api.post<{ results: BatchResult[] | null }>(
        '/api/servers/batch-run-command',
        { server_ids: serverIds, command },
        { guest: null, signal },
      )
    ).results ?? [],
}
