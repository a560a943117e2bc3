// Thin wrapper around fetch for the hostdeck JSON API.
//
// Every call carries the session cookie (same-origin), answers are parsed as
// JSON, and any non-2xx answer becomes an ApiError whose message is the
// server's own "error" text when it sent one.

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

/**
 * Calls the API and resolves with the parsed JSON body (undefined when the
 * answer has no body). Network failures reject with fetch's own error.
 */
export async function apiFetch<T = unknown>(path: string, init?: RequestInit): Promise<T> {
  const headers = new Headers(init?.headers)
  if (!headers.has('Accept')) headers.set('Accept', 'application/json')

  const res = await fetch(path, { ...init, headers, credentials: 'same-origin' })
  const text = await res.text()

  if (!res.ok) {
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
