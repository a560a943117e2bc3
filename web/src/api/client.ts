// The one wrapper every HTTP call of the interface goes through.
//
// Every call carries the session cookie (same-origin) and, while the tab works as a guest, the guest token;
// answers are parsed as JSON, and any non-2xx answer becomes an ApiError whose message is the server's own
// "error" text when it sent one.

export class ApiError extends Error {
  readonly status: number

  constructor(status: number, message: string) {
    super(message)
    this.name = 'ApiError'
    this.status = status
  }
}

const FALLBACK_MESSAGE = '请求失败'

function parseJson(text: string): unknown {
  try {
    return JSON.parse(text)
  } catch {
    return undefined
  }
}

function errorMessage(body: unknown, statusText: string): string {
  if (body && typeof body === 'object' && 'error' in body) {
    const error = (body as { error: unknown }).error
    if (typeof error === 'string' && error !== '') return error
  }
  return statusText || FALLBACK_MESSAGE
}

// The guest token of a tab working as a guest: held in memory only, so a reload loses it.
let guestToken: string | null = null

export function setGuestToken(token: string | null): void {
  guestToken = token
}

export function currentGuestToken(): string | null {
  return guestToken
}

export function withGuest(path: string, token: string | null = guestToken): string {
  if (!token) return path
  return path + (path.includes('?') ? '&' : '?') + 'guest=' + encodeURIComponent(token)
}

// A login that ended (expired, or logged out elsewhere) shows as 401 on any call made with it: the page
// then goes to the login, which brings the user back. The calls that check or make a login say 401 as
// their answer and are left to their callers.
const SESSION_PATHS = new Set(['/api/session', '/api/login', '/api/setup', '/api/logout'])
let expiredHandler: (() => void) | null = null

export function onSessionExpired(handler: (() => void) | null): void {
  expiredHandler = handler
}

export interface CallOptions extends RequestInit {
  // The guest token of the connection the call is about (a logged-in user's quick tab); defaults to the
  // token of guest mode.
  guest?: string | null
}

/**
 * Calls the API and resolves with the parsed JSON body (undefined when the
 * answer has no body). Network failures reject with fetch's own error.
 */
export async function apiFetch<T = unknown>(path: string, init?: CallOptions): Promise<T> {
  const headers = new Headers(init?.headers)
  if (!headers.has('Accept')) headers.set('Accept', 'application/json')
  const { guest, ...rest } = init ?? {}
  const url = withGuest(path, guest === undefined ? guestToken : guest)

  const res = await fetch(url, { ...rest, headers, credentials: 'same-origin' })
  const text = await res.text()

  if (!res.ok) {
    if (res.status === 401 && !(guest === undefined ? guestToken : guest) && !SESSION_PATHS.has(path)) {
      expiredHandler?.()
    }
    throw new ApiError(res.status, errorMessage(parseJson(text), res.statusText))
  }
  if (text === '') return undefined as T

  const body = parseJson(text)
  if (body === undefined) {
    // A 2xx that is not JSON means we reached something other than the API
    // (a proxy page, the SPA fallback); don't hand callers a stray string.
    throw new ApiError(res.status, '响应格式错误')
  }
  return body as T
}

function jsonInit(method: string, body: unknown, opts?: CallOptions): CallOptions {
  const headers = new Headers(opts?.headers)
  if (body !== undefined) headers.set('Content-Type', 'application/json')
  return { ...opts, method, headers, body: body === undefined ? undefined : JSON.stringify(body) }
}

export const api = {
  get: <T = unknown>(path: string, opts?: CallOptions) => apiFetch<T>(path, { ...opts, method: 'GET' }),
  post: <T = unknown>(path: string, body?: unknown, opts?: CallOptions) =>
    apiFetch<T>(path, jsonInit('POST', body ?? {}, opts)),
  put: <T = unknown>(path: string, body?: unknown, opts?: CallOptions) =>
    apiFetch<T>(path, jsonInit('PUT', body ?? {}, opts)),
  del: <T = unknown>(path: string, opts?: CallOptions) => apiFetch<T>(path, { ...opts, method: 'DELETE' }),
  upload: <T = unknown>(path: string, form: FormData, opts?: CallOptions) =>
    apiFetch<T>(path, { ...opts, method: 'POST', body: form }),
}

// The path of a per-server operation: under "/api/guest/" for a guest connection, under /api/servers/{id}/
// for a saved server.
export function serverPath(serverId: number, rest: string, guest: string | null = guestToken): string {
  return guest ? `/api/guest/${rest}` : `/api/servers/${serverId}/${rest}`
}

// A WebSocket address on the page's own host, carrying the guest token when one applies.
export function wsURL(path: string, guest: string | null = guestToken, loc: Location = location): string {
  const proto = loc.protocol === 'https:' ? 'wss:' : 'ws:'
  return proto + '//' + loc.host + withGuest(path, guest)
}

// The error of a failed answer read by hand (downloads and other raw reads): the server's "error" text when
// it sent one, else the status text, else `fallback`.
export async function responseError(res: Response, fallback: string): Promise<ApiError> {
  return new ApiError(res.status, errorMessage(parseJson(await res.text().catch(() => '')), res.statusText || fallback))
}

// The text to show for a failed call.
export function errorText(err: unknown, fallback = '请求失败'): string {
  if (err instanceof Error && err.message) return err.message
  return fallback
}
