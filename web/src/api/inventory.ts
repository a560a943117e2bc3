import { api } from './client'
import type { HostKeyChange } from './known-hosts'

export interface Group {
  id: number
  name: string
  created_at: string
}

export interface Server {
  id: number
  group_id: number | null
  proxy_id: number | null
  jump_server_id: number | null
  name: string
  host: string
  port: number
  username: string
  auth_type: string
  created_at: string
  updated_at: string
}

export interface Proxy {
  id: number
  name: string
  type: string
  host: string
  port: number
  username: string
  created_at: string
  updated_at: string
}

export interface ServerPayload {
  group_id: number | null
  proxy_id: number | null
  jump_server_id: number | null
  name: string
  host: string
  port: number
  username: string
  auth_type: string
  password: string
  key: string
}

export interface ProxyPayload {
  name: string
  type: string
  host: string
  port: number
  username: string
  password: string
}

const noGuest = { guest: null }

export const inventoryApi = {
  groups: async () => (await api.get<{ groups: Group[] }>('/api/groups', noGuest)).groups,
  createGroup: (name: string) => api.post<Group>('/api/groups', { name }, noGuest),
  renameGroup: (id: number, name: string) => api.put(`/api/groups/${id}`, { name }, noGuest),
  deleteGroup: (id: number) => api.del(`/api/groups/${id}`, noGuest),

  servers: async () => (await api.get<{ servers: Server[] }>('/api/servers', noGuest)).servers,
  createServer: (p: ServerPayload) => api.post<Server>('/api/servers', p, noGuest),
  updateServer: (id: number, p: ServerPayload) => api.put(`/api/servers/${id}`, p, noGuest),
  deleteServer: (id: number) => api.del(`/api/servers/${id}`, noGuest),
  testServer: (id: number) =>
    api.post<{ ok: boolean; error?: string; host_key?: HostKeyChange | null }>(`/api/servers/${id}/test`, {}, noGuest),

  proxies: async () => (await api.get<{ proxies: Proxy[] }>('/api/proxies', noGuest)).proxies,
  createProxy: (p: ProxyPayload) => api.post<Proxy>('/api/proxies', p, noGuest),
  updateProxy: (id: number, p: ProxyPayload) => api.put(`/api/proxies/${id}`, p, noGuest),
  deleteProxy: (id: number) => api.del(`/api/proxies/${id}`, noGuest),
}
