import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ApiError, apiFetch } from './client'

const fetchMock = vi.fn<typeof fetch>()

beforeEach(() => {
  fetchMock.mockReset()
  vi.stubGlobal('fetch', fetchMock)
})

afterEach(() => {
  vi.unstubAllGlobals()
})

function jsonResponse(body: unknown, init: ResponseInit = {}): Response {
  return new Response(JSON.stringify(body), {
    ...init,
    headers: { 'Content-Type': 'application/json' },
  })
}

async function caught(promise: Promise<unknown>): Promise<unknown> {
  try {
    await promise
  } catch (err) {
    return err
  }
  throw new Error('expected the call to reject')
}

describe('apiFetch success', () => {
  it('returns the parsed JSON body and sends the session cookie', async () => {
    const payload = { current_version: '1.2.0', latest_version: '1.3.0', update_available: true }
    fetchMock.mockResolvedValueOnce(jsonResponse(payload))

    await expect(apiFetch('/api/update')).resolves.toEqual(payload)

    const [url, init] = fetchMock.mock.calls[0]
    expect(url).toBe('/api/update')
    expect(init?.credentials).toBe('same-origin')
    expect(new Headers(init?.headers).get('Accept')).toBe('application/json')
  })

  it('keeps the caller method, body and headers', async () => {
    fetchMock.mockResolvedValueOnce(jsonResponse({ ok: true }))

    await apiFetch('/api/login', {
      method: 'POST',
      body: '{"user":"a"}',
      headers: { 'Content-Type': 'application/json' },
      credentials: 'include',
    })

    const init = fetchMock.mock.calls[0][1]
    expect(init?.method).toBe('POST')
    expect(init?.body).toBe('{"user":"a"}')
    expect(new Headers(init?.headers).get('Content-Type')).toBe('application/json')
    // Cookies never go to another origin, whatever the caller asked for.
    expect(init?.credentials).toBe('same-origin')
  })

  it('resolves undefined for an empty answer', async () => {
    fetchMock.mockResolvedValueOnce(new Response(null, { status: 204 }))
    await expect(apiFetch('/api/logout')).resolves.toBeUndefined()
  })

  it('rejects a 2xx answer that is not JSON', async () => {
    fetchMock.mockResolvedValueOnce(new Response('<!doctype html><div id="app"></div>', { status: 200 }))
    const err = await caught(apiFetch('/api/update'))
    expect(err).toBeInstanceOf(ApiError)
    expect(err).toMatchObject({ status: 200, message: '响应格式错误' })
  })
})

describe('apiFetch errors', () => {
  it('uses the "error" member of a JSON error body', async () => {
    fetchMock.mockResolvedValueOnce(jsonResponse({ error: '未登录' }, { status: 401, statusText: 'Unauthorized' }))
    const err = await caught(apiFetch('/api/me'))
    expect(err).toBeInstanceOf(ApiError)
    expect(err).toMatchObject({ status: 401, message: '未登录' })
  })

  it.each([
    ['a non-JSON body', 'upstream crashed'],
    ['JSON without an "error" string', JSON.stringify({ error: 42, detail: 'x' })],
    ['an empty body', ''],
  ])('falls back to the status text for %s', async (_label, body) => {
    fetchMock.mockResolvedValueOnce(new Response(body, { status: 500, statusText: 'Internal Server Error' }))
    const err = await caught(apiFetch('/api/hosts'))
    expect(err).toBeInstanceOf(ApiError)
    expect(err).toMatchObject({ status: 500, message: 'Internal Server Error' })
  })

  it('falls back to a generic message when there is no status text', async () => {
    fetchMock.mockResolvedValueOnce(new Response('', { status: 502 }))
    const err = await caught(apiFetch('/api/hosts'))
    expect(err).toMatchObject({ status: 502, message: '请求失败' })
  })

  it('lets a network failure through unchanged', async () => {
    const failure = new TypeError('Failed to fetch')
    fetchMock.mockRejectedValueOnce(failure)
    const err = await caught(apiFetch('/api/update'))
    expect(err).toBe(failure)
    expect(err).not.toBeInstanceOf(ApiError)
  })
})
