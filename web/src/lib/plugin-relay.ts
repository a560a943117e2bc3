// The workspace's side of the plugin bridge. A plugin page runs sandboxed in an opaque origin and asks the
// page that embeds it, by postMessage, to make its API calls (see web/src/plugin-bridge/bridge.js). The relay
// answers only the frame it serves, and makes only the calls the bridge's members make, for that frame's
// own server and plugin session; anything else is answered 403 "插件无权调用此接口", as the server would
// answer a call it refuses.

export const RELAY_FORBIDDEN = '插件无权调用此接口'

// What one frame may reach: the server it was opened for (0 with a guest token for the quick connection),
// and the plugin session given to it.
export interface RelayScope {
  serverId: number | null
  sessionId: string | null
  guest: string | null
}

export type Verdict = { ok: true; url: string } | { ok: false }

const REFUSED: Verdict = { ok: false }
const BASE = 'http://relay.invalid'

// Per-server endpoints of the bridge's members, after /api/servers/{id} (or /api/guest): method and
// path pattern, "*" standing for one segment (a process id, a service name, a crontab line).
const SERVER_ROUTES: [string, string][] = [
  ['GET', 'monitor'],
  ['GET', 'monitor/history'],
  ['GET', 'processes'],
  ['GET', 'processes/*'],
  ['POST', 'processes/*/kill'],
  ['GET', 'services'],
  ['POST', 'services/*/action'],
  ['GET', 'services/*/status'],
  ['GET', 'services/*/logs'],
  ['GET', 'firewall'],
  ['POST', 'firewall/install'],
  ['POST', 'firewall/start'],
  ['POST', 'firewall/stop'],
  ['GET', 'docker/containers'],
  ['GET', 'docker/images'],
  ['GET', 'docker/networks'],
  ['GET', 'disks'],
  ['GET', 'crontab'],
  ['POST', 'crontab'],
  ['PUT', 'crontab/*'],
  ['DELETE', 'crontab/*'],
]

// File-manager endpoints, after /api/sftp/{id}.
const FILE_ROUTES: [string, string][] = [
  ['GET', 'list'],
  ['GET', 'read'],
  ['GET', 'download'],
  ...['write', 'mkdir', 'rename', 'remove', 'chmod', 'copy', 'move'].map((n): [string, string] => ['POST', n]),
  ...['start', 'chunk', 'commit', 'cancel'].map((n): [string, string] => ['POST', 'upload/' + n]),
]

function matches(routes: [string, string][], method: string, rest: string[]): boolean {
  return routes.some(([m, pattern]) => {
    if (m !== method) return false
    const parts = pattern.split('/')
    return parts.length === rest.length && parts.every((p, i) => p === '*' || p === rest[i])
  })
}

// The path's segments decoded, or null when one cannot be (bad escape) or could change the route once
// the server decodes it (an escaped slash or backslash, a dot segment, an empty segment).
function segments(pathname: string): string[] | null {
  const raw = pathname.split('/').slice(1)
  const out: string[] = []
  for (const r of raw) {
    let s: string
    try {
      s = decodeURIComponent(r)
    } catch {
      return null
    }
    if (s === '' || s === '.' || s === '..' || s.includes('/') || s.includes('\\')) return null
    out.push(s)
  }
  return out
}

// A relative URL the bridge asked for, parsed; null for anything else (another host, a scheme).
function parseRelative(url: string): URL | null {
  if (typeof url !== 'string' || !url.startsWith('/') || url.startsWith('//')) return null
  let u: URL
  try {
    u = new URL(url, BASE)
  } catch {
    return null
  }
  return u.origin === BASE ? u : null
}

// The query as sent on: the frame's guest token in place of whatever the page put there.
function scopedQuery(u: URL, scope: RelayScope): string {
  const q = new URLSearchParams(u.search)
  q.delete('guest')
  if (scope.guest) q.set('guest', scope.guest)
  const text = q.toString()
  return text ? '?' + text : ''
}

function jsonBody(body: unknown): Record<string, unknown> | null {
  if (typeof body !== 'string') return null
  try {
    const v = JSON.parse(body)
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null
  } catch {
    return null
  }
}

// Whether the relay makes this call for the frame, and the URL it calls: the bridge's endpoints only,
// per-server ones for the frame's server (the guest routes when the frame is a guest's), commands on the
// frame's session only. `body` is the request's JSON text (bodies of other kinds are forms).
export function checkRelayRequest(scope: RelayScope, method: string, url: string, body: unknown): Verdict {
  const u = parseRelative(url)
  const segs = u && segments(u.pathname)
  if (!u || !segs || segs[0] !== 'api') return REFUSED
  const ok = (): Verdict => ({ ok: true, url: u.pathname + scopedQuery(u, scope) })
  const path = segs.slice(1)
  const guestFrame = !!scope.guest
  const own = scope.serverId !== null && scope.serverId > 0 && !guestFrame ? String(scope.serverId) : null
  const [area, second, ...rest] = path

  if (area === 'plugins' && path.length === 2 && (second === 'exec' || second === 'exec-stream')) {
    const b = jsonBody(body)
    return method === 'POST' && !!scope.sessionId && b?.session_id === scope.sessionId ? ok() : REFUSED
  }
  if (area === 'quick-commands' && path.length === 1) return method === 'GET' ? ok() : REFUSED
  if (area === 'servers') {
    if (path.length === 1) return method === 'GET' ? ok() : REFUSED
    if (second === 'batch-run-command' && path.length === 2) {
      // A batch may name only the frame's own server: the frame is not given the others.
      const ids = jsonBody(body)?.server_ids
      const fine = method === 'POST' && own !== null && Array.isArray(ids) && ids.length > 0 && ids.every((id) => String(id) === own)
      return fine ? ok() : REFUSED
    }
    if (own === null || second !== own) return REFUSED
    if (rest.length === 0) return method === 'GET' ? ok() : REFUSED
    return matches(SERVER_ROUTES, method, rest) ? ok() : REFUSED
  }
  if (area === 'guest' && guestFrame && second !== undefined) {
    return matches(SERVER_ROUTES, method, path.slice(1)) ? ok() : REFUSED
  }
  if (area === 'sftp' && second !== undefined) {
    const want = guestFrame ? '0' : own
    return want !== null && second === want && matches(FILE_ROUTES, method, rest) ? ok() : REFUSED
  }
  return REFUSED
}

// Whether the relay opens the interactive terminal's WebSocket, and the path it opens (on its own host).
export function checkRelaySocket(scope: RelayScope, url: string): Verdict {
  let u: URL
  try {
    u = new URL(url)
  } catch {
    return REFUSED
  }
  if ((u.protocol !== 'ws:' && u.protocol !== 'wss:') || u.pathname !== '/ws/plugins/interactive') return REFUSED
  if (!scope.sessionId) return REFUSED
  return { ok: true, url: u.pathname + scopedQuery(u, scope) }
}

// The first message on the terminal's socket must start a command on the frame's own session.
export function startAllowed(scope: RelayScope, data: unknown): boolean {
  const start = jsonBody(data)
  return !!scope.sessionId && start?.type === 'start' && start.session_id === scope.sessionId
}

// ---- the relay itself

type FetchFn = (url: string, init: RequestInit) => Promise<Response>

interface SocketLike {
  binaryType: string
  readyState: number
  onopen: ((ev: unknown) => void) | null
  onmessage: ((ev: { data: unknown }) => void) | null
  onerror: ((ev: unknown) => void) | null
  onclose: ((ev: { code?: number; reason?: string }) => void) | null
  send(data: unknown): void
  close(): void
}

export interface RelayOptions {
  // The window of the frame served: messages from anything else are ignored.
  frame: () => Window | null
  scope: RelayScope
  fetch?: FetchFn
  WebSocket?: new (url: string) => SocketLike
  // The host and scheme the terminal's socket is opened on (the page's own).
  location?: { protocol: string; host: string }
  // The policy; checkRelayRequest and checkRelaySocket unless given.
  checkRequest?: (scope: RelayScope, method: string, url: string, body: unknown) => Verdict
  checkSocket?: (scope: RelayScope, url: string) => Verdict
  checkStart?: (scope: RelayScope, data: unknown) => boolean
}

interface RelayMessage {
  qelmar?: string
  kind?: string
  id?: number
  method?: string
  url?: string
  headers?: Record<string, string>
  body?: unknown
  data?: unknown
}

type Post = (message: Record<string, unknown>, transfer?: Transferable[]) => void

// Headers a plugin may set on a call; everything else (a guest token, say) is the relay's to decide.
const PASSED_HEADERS = new Set(['content-type', 'accept'])
// Headers of the answer the bridge reads.
const ANSWER_HEADERS = ['content-type', 'content-length', 'content-disposition']

export class PluginRelay {
  private readonly aborts = new Map<number, AbortController>()
  private readonly sockets = new Map<number, { socket: SocketLike; started: boolean }>()
  private disposed = false

  constructor(private readonly opts: RelayOptions) {}

  // The window's "message" listener.
  readonly handle = (event: MessageEvent) => {
    const frame = this.opts.frame()
    const m = event.data as RelayMessage
    if (this.disposed || !frame || event.source !== frame || !m || m.qelmar !== 'relay' || typeof m.id !== 'number') return
    const id = m.id
    const post: Post = (message, transfer = []) => {
      if (!this.disposed) frame.postMessage({ qelmar: 'relay', id, ...message }, '*', transfer)
    }
    switch (m.kind) {
      case 'fetch':
        void this.relayFetch(id, m, post)
        break
      case 'abort':
        this.aborts.get(id)?.abort()
        break
      case 'ws-open':
        this.openSocket(id, String(m.url), post)
        break
      case 'ws-send':
        this.sendSocket(id, m.data, post)
        break
      case 'ws-close':
        this.sockets.get(id)?.socket.close()
        break
    }
  }

  // Stops everything under way for the frame (it is going away).
  dispose() {
    this.disposed = true
    for (const c of this.aborts.values()) c.abort()
    this.aborts.clear()
    for (const s of this.sockets.values()) s.socket.close()
    this.sockets.clear()
  }

  private refuse(post: Post) {
    const body = new TextEncoder().encode(JSON.stringify({ error: RELAY_FORBIDDEN })).buffer as ArrayBuffer
    post({ kind: 'head', status: 403, statusText: 'Forbidden', headers: [['content-type', 'application/json']] })
    post({ kind: 'chunk', data: body }, [body])
    post({ kind: 'end' })
  }

  private async relayFetch(id: number, m: RelayMessage, post: Post) {
    const method = String(m.method ?? 'GET').toUpperCase()
    const form = m.body && typeof m.body === 'object' ? (m.body as { form?: unknown }).form : undefined
    const check = this.opts.checkRequest ?? checkRelayRequest
    const verdict = check(this.opts.scope, method, String(m.url), typeof m.body === 'string' ? m.body : null)
    if (!verdict.ok) return this.refuse(post)

    const headers: Record<string, string> = {}
    for (const [k, v] of Object.entries(m.headers ?? {})) if (PASSED_HEADERS.has(k.toLowerCase())) headers[k] = String(v)
    let body: BodyInit | undefined
    if (typeof m.body === 'string') body = m.body
    else if (Array.isArray(form)) {
      const data = new FormData()
      for (const [name, value, filename] of form as [string, unknown, string?][]) {
        if (value instanceof Blob) data.append(String(name), value, filename ?? 'blob')
        else data.append(String(name), String(value))
      }
      body = data
      // the form's own boundary goes with it
      for (const k of Object.keys(headers)) if (k.toLowerCase() === 'content-type') delete headers[k]
    }

    const controller = new AbortController()
    this.aborts.set(id, controller)
    const doFetch = this.opts.fetch ?? ((url, init) => fetch(url, init))
    try {
      const res = await doFetch(verdict.url, {
        method,
        headers,
        body,
        signal: controller.signal,
        credentials: 'same-origin',
      })
      const answer: [string, string][] = []
      for (const name of ANSWER_HEADERS) {
        const v = res.headers.get(name)
        if (v !== null) answer.push([name, v])
      }
      post({ kind: 'head', status: res.status, statusText: res.statusText, headers: answer })
      if (res.body) {
        const reader = res.body.getReader()
        for (;;) {
          const part = await reader.read()
          if (part.done) break
          // A copy the frame can own: the reader may hand out views on a buffer it keeps.
          const chunk = part.value.slice().buffer as ArrayBuffer
          post({ kind: 'chunk', data: chunk }, [chunk])
        }
      }
      post({ kind: 'end' })
    } catch (err) {
      const e = err as { name?: string; message?: string }
      post({ kind: 'fail', name: e?.name === 'AbortError' ? 'AbortError' : 'TypeError', message: String(e?.message ?? err) })
    } finally {
      this.aborts.delete(id)
    }
  }

  private openSocket(id: number, url: string, post: Post) {
    const check = this.opts.checkSocket ?? checkRelaySocket
    const verdict = check(this.opts.scope, url)
    if (!verdict.ok || this.sockets.has(id)) {
      post({ kind: 'ws-event', type: 'message', data: JSON.stringify({ type: 'error', error: RELAY_FORBIDDEN }) })
      post({ kind: 'ws-event', type: 'close', code: 1008, reason: RELAY_FORBIDDEN })
      return
    }
    const where = this.opts.location ?? location
    const scheme = where.protocol === 'https:' ? 'wss://' : 'ws://'
    const Socket = this.opts.WebSocket ?? (WebSocket as unknown as new (url: string) => SocketLike)
    const socket = new Socket(scheme + where.host + verdict.url)
    socket.binaryType = 'arraybuffer'
    const entry = { socket, started: false }
    this.sockets.set(id, entry)
    socket.onopen = () => post({ kind: 'ws-event', type: 'open' })
    socket.onmessage = (ev) => {
      const data = ev.data
      if (data instanceof ArrayBuffer) post({ kind: 'ws-event', type: 'message', data }, [data])
      else post({ kind: 'ws-event', type: 'message', data })
    }
    socket.onerror = () => post({ kind: 'ws-event', type: 'error' })
    socket.onclose = (ev) => {
      if (this.sockets.get(id) === entry) this.sockets.delete(id)
      post({ kind: 'ws-event', type: 'close', code: ev?.code, reason: ev?.reason })
    }
  }

  private sendSocket(id: number, data: unknown, post: Post) {
    const entry = this.sockets.get(id)
    if (!entry || entry.socket.readyState !== 1) return
    if (!entry.started) {
      const check = this.opts.checkStart ?? startAllowed
      if (!check(this.opts.scope, data)) {
        // The command never starts: the frame hears why, and the socket closes.
        const socket = entry.socket
        socket.onmessage = socket.onclose = socket.onerror = null
        this.sockets.delete(id)
        socket.close()
        post({ kind: 'ws-event', type: 'message', data: JSON.stringify({ type: 'error', error: RELAY_FORBIDDEN }) })
        post({ kind: 'ws-event', type: 'close', code: 1008, reason: RELAY_FORBIDDEN })
        return
      }
      entry.started = true
    }
    entry.socket.send(data)
  }
}
