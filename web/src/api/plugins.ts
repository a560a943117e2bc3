// Plugins: the repository (list, read, write, files, archives), the plugin sessions that the plugin frame
// runs commands through, the market and the publication of one's own plugins.
//
// Managing plugins needs a login; a session may be opened for the quick connection with its guest token.
import { api, apiFetch, responseError, withGuest } from './client'
import { attachmentName } from '../lib/backup-file'
import { pluginFileURL } from '../lib/plugins'
import type { MarketEntry, PublicationView } from '../lib/plugins-market'

export type { MarketEntry, PublicationView } from '../lib/plugins-market'

export interface Plugin {
  market_id?: string
  version?: string
  id: string
  name: string
  description: string
  sort_order: number
  created_at: string
  updated_at: string
}

export interface PluginWithCode extends Plugin {
  code: string
}

export interface PluginPayload {
  name: string
  description: string
  sort_order?: number
  // Absent: the entry page is kept (update) or the default page is written (create).
  code?: string
}

// One file as the editor reads it: text comes with its content, anything else is only named binary.
export interface PluginFile {
  path: string
  binary: boolean
  content?: string
}

export interface MarketIndex {
  schema_version: number
  plugins: MarketEntry[] | null
}

export interface PublishRequest {
  plugin_id: string
  market_id: string
  version: string
  confirmed: boolean
}

const login = { guest: null }

const item = (id: string) => `/api/plugins/${encodeURIComponent(id)}`
const fileQuery = (id: string, path: string) => `${item(id)}/file?path=${encodeURIComponent(path)}`

// A download answered as bytes, or the server's error text.
async function fetchBytes(url: string, init: RequestInit, fallback: string): Promise<Response> {
  const res = await fetch(url, { ...init, credentials: 'same-origin' })
  if (res.ok) return res
  throw await responseError(res, fallback)
}

export const pluginsApi = {
  list: async () => (await api.get<{ plugins: Plugin[] | null }>('/api/plugins', login)).plugins ?? [],
  get: (id: string) => api.get<PluginWithCode>(item(id), login),
  create: (p: PluginPayload) => api.post<PluginWithCode>('/api/plugins', p, login),
  update: (id: string, p: PluginPayload) => api.put<PluginWithCode>(item(id), p, login),
  remove: (id: string) => api.del(item(id), login),

  files: async (id: string) => (await api.get<{ files: string[] | null }>(`${item(id)}/files`, login)).files ?? [],
  readFile: (id: string, path: string) => api.get<PluginFile>(fileQuery(id, path), login),
  // The whole new content of one file, sent as it is.
  writeFile: (id: string, path: string, data: string | Uint8Array) =>
    apiFetch(fileQuery(id, path), {
      ...login,
      method: 'PUT',
      headers: { 'Content-Type': 'application/octet-stream' },
      body: typeof data === 'string' ? data : (data as BlobPart as BodyInit),
    }),
  deleteFile: (id: string, path: string) => api.del(fileQuery(id, path), login),
  // A file's bytes as the plugin frame gets them (binary files included).
  rawFile: async (id: string, path: string) =>
    new Uint8Array(await (await fetchBytes(pluginFileURL(id, path), {}, '读取文件失败')).arrayBuffer()),

  // The archive of the given plugins (all of them for an empty list), with the name the server gives it.
  async exportZip(ids: string[]): Promise<{ name: string; data: Uint8Array }> {
    const res = await fetchBytes(
      '/api/plugins/export',
      { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ ids }) },
      '导出插件失败',
    )
    const name = attachmentName(res.headers.get('Content-Disposition')) ?? 'plugins.zip'
    return { name, data: new Uint8Array(await res.arrayBuffer()) }
  },
  // The number of plugins imported.
  async importZip(file: Blob, name: string): Promise<number> {
    const form = new FormData()
    form.append('file', file, name)
    return (await api.upload<{ ok: boolean; imported: number }>('/api/plugins/import', form, login)).imported
  },

  // The address of a new frame's entry page, under a frame token of its own (loaded without the login).
  frameURL: async (id: string) => (await api.post<{ url: string }>(`${item(id)}/frame`, {}, login)).url,

  // A plugin session on a saved server, or on the quick connection (server 0) named by its guest token.
  openSession: async (serverId: number, guest: string | null) =>
    (await api.post<{ session_id: string }>('/api/plugins/session', { server_id: serverId }, { guest })).session_id,
  closeSession: (sessionId: string, guest: string | null) =>
    api.post('/api/plugins/session/close', { session_id: sessionId }, { guest }),
  // The same, for a page that is going away: the request outlives it.
  closeSessionOnUnload(sessionId: string, guest: string | null): void {
    try {
      void fetch(withGuest('/api/plugins/session/close', guest), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ session_id: sessionId }),
        credentials: 'same-origin',
        keepalive: true,
      }).catch(() => {})
    } catch {
      // the page is gone either way
    }
  },

  marketConfig: async () => (await api.get<{ url: string }>('/api/plugins/market/config', login)).url,
  market: async () => (await api.get<MarketIndex>('/api/plugins/market', login)).plugins ?? [],
  install: (marketId: string, version: string) =>
    api.post<Plugin>('/api/plugins/market/install', { market_id: marketId, version }, login),

  // The stored review state, or (refresh) the state the publication service reports now.
  publication: (pluginId: string, refresh = false) => {
    const path = '/api/plugins/publication?plugin_id=' + encodeURIComponent(pluginId)
    return refresh ? api.post<PublicationView>(path, undefined, login) : api.get<PublicationView>(path, login)
  },
  publish: (r: PublishRequest) => api.post<PublicationView>('/api/plugins/publish', r, login),
}
