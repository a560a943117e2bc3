// Docker on one server: detection and install, the daemon, containers (with their logs and a shell), images
// (pulled plainly or as a live event stream), networks and the registry mirrors. A saved server is named by
// its id under /api/servers/{id}/docker; a quick connection (id 0) by its guest token under /api/guest/docker.
import { ApiError, api, serverPath, withGuest, wsURL } from './client'
import type { MonitorTarget } from './monitor'

export type DockerInfo = { installed: false } | { installed: true; version: string }

export interface Container {
  id: string
  name: string
  image: string
  command: string
  state: string
  status: string
  ports: string
  created_at: string
}

export interface Image {
  id: string
  repository: string
  tag: string
  size: string
  created_at: string
}

export interface Network {
  id: string
  name: string
  driver: string
  scope: string
  subnet?: string
  gateway?: string
  containers: number
}

export interface PortMapping {
  host: number
  container: number
  // "", "tcp" or "udp"; empty means tcp.
  proto: string
  host_ip: string
}

export interface VolumeMount {
  host: string
  container: string
  readonly: boolean
}

export interface CreateContainerRequest {
  name: string
  image: string
  ports: PortMapping[]
  // Each "KEY=value".
  envs: string[]
  volumes: VolumeMount[]
  restart: string
}

export interface CreateNetworkRequest {
  name: string
  driver: string
  subnet: string
}

export type ContainerAction = 'start' | 'stop' | 'restart'
export type DaemonAction = 'start' | 'stop' | 'restart'
export type DaemonStatus = 'running' | 'stopped' | 'unknown'
export type ShellKind = 'sh' | 'bash'

function path(t: MonitorTarget, rest = '', query?: Record<string, string>): string {
  const q = query ? '?' + new URLSearchParams(query).toString() : ''
  return serverPath(t.serverId, rest ? `docker/${rest}` : 'docker', t.guest) + q
}

const opts = (t: MonitorTarget, signal?: AbortSignal) => ({ guest: t.guest, signal })
const id = encodeURIComponent

export const dockerApi = {
  detect: (t: MonitorTarget, signal?: AbortSignal) => api.get<DockerInfo>(path(t), opts(t, signal)),
  install: (t: MonitorTarget) => api.post<{ installed: boolean }>(path(t, 'install'), {}, opts(t)),

  daemon: async (t: MonitorTarget, signal?: AbortSignal) =>
    (await api.get<{ status: DaemonStatus }>(path(t, 'daemon'), opts(t, signal))).status,
  daemonAction: (t: MonitorTarget, action: DaemonAction) =>
    api.post<{ ok: boolean; action: string }>(path(t, `daemon/${action}`), {}, opts(t)),

  containers: async (t: MonitorTarget, signal?: AbortSignal) =>
    (await api.get<{ containers: Container[] | null }>(path(t, 'containers'), opts(t, signal))).containers ?? [],
  createContainer: (t: MonitorTarget, req: CreateContainerRequest) =>
    api.post<{ ok: boolean }>(path(t, 'containers'), req, opts(t)),
  containerAction: (t: MonitorTarget, cid: string, action: ContainerAction) =>
    api.post<{ ok: boolean; id: string; action: string }>(path(t, `containers/${id(cid)}/${action}`), {}, opts(t)),
  containerLogs: async (t: MonitorTarget, cid: string, tail: number, signal?: AbortSignal) =>
    (await api.get<{ logs: string }>(path(t, `containers/${id(cid)}/logs`, { tail: String(tail) }), opts(t, signal))).logs,
  removeContainer: (t: MonitorTarget, cid: string) => api.del<{ ok: boolean }>(path(t, `containers/${id(cid)}`), opts(t)),

  images: async (t: MonitorTarget, signal?: AbortSignal) =>
    (await api.get<{ images: Image[] | null }>(path(t, 'images'), opts(t, signal))).images ?? [],
  removeImage: (t: MonitorTarget, iid: string) => api.del<{ ok: boolean }>(path(t, `images/${id(iid)}`), opts(t)),
  // Opens the pull as an event stream; read the body with readEventStream (lib/event-stream). Aborting the
  // signal ends the request, and with it the pull on the server.
  pullStream: (t: MonitorTarget, image: string, signal: AbortSignal) =>
    openEventStream(path(t, 'images/pull/stream'), { image }, t.guest, signal),

  networks: async (t: MonitorTarget, signal?: AbortSignal) =>
    (await api.get<{ networks: Network[] | null }>(path(t, 'networks'), opts(t, signal))).networks ?? [],
  createNetwork: (t: MonitorTarget, req: CreateNetworkRequest) => api.post<{ ok: boolean }>(path(t, 'networks'), req, opts(t)),
  removeNetwork: (t: MonitorTarget, nid: string) => api.del<{ ok: boolean }>(path(t, `networks/${id(nid)}`), opts(t)),

  mirrors: async (t: MonitorTarget, signal?: AbortSignal) =>
    (await api.get<{ mirrors: string[] | null }>(path(t, 'mirrors'), opts(t, signal))).mirrors ?? [],
  saveMirrors: (t: MonitorTarget, mirrors: string[]) => api.put<{ ok: boolean }>(path(t, 'mirrors'), { mirrors }, opts(t)),
}

// POSTs a JSON body and resolves with the response once its head has arrived; a non-2xx answer becomes an
// ApiError with the server's text.
async function openEventStream(url: string, body: unknown, guest: string | null, signal: AbortSignal): Promise<Response> {
  const res = await fetch(withGuest(url, guest), {
    method: 'POST',
    credentials: 'same-origin',
    headers: { Accept: 'text/event-stream', 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
    signal,
  })
  if (!res.ok) {
    let text = res.statusText || '请求失败'
    try {
      const answer = JSON.parse(await res.text())
      if (typeof answer?.error === 'string' && answer.error) text = answer.error
    } catch {
      // not JSON: the status text stands
    }
    throw new ApiError(res.status, text)
  }
  if (!res.body) throw new ApiError(res.status, '响应格式错误')
  return res
}

// The address of a shell inside container `cid`: binary output, input as typed, {"type":"resize"} messages.
export function containerShellURL(t: MonitorTarget, cid: string, shell: ShellKind): string {
  const q = new URLSearchParams({ cid, shell }).toString()
  return wsURL(`/ws/docker/terminal/${t.guest ? 0 : t.serverId}?${q}`, t.guest)
}
