// The bridge script runs in a fresh fake window per test, framed by a fake workspace page that runs the real
// relay (web/src/lib/plugin-relay.ts): a recording fetch behind it answers from a queue, and a scriptable
// WebSocket plays the server's side of the interactive terminal. Messages between the two windows are
// delivered at once, in order. By default the relay lets every call through, so that what the bridge
// builds shows as it is; `checked` applies the relay's own checks for the page's server and session.
import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import vm from 'node:vm'
import { describe, expect, it, vi } from 'vitest'
import { PluginRelay, RELAY_FORBIDDEN } from '../lib/plugin-relay'

const source = readFileSync(fileURLToPath(new URL('./bridge.js', import.meta.url)), 'utf8')
const MiB = 1024 * 1024

interface Call {
  url: string
  method: string
  headers: Record<string, string>
  body: unknown
  signal?: AbortSignal
}

type Reply = Response | ((call: Call) => Response | Promise<Response>)

class FakeSocket {
  readyState = 0
  binaryType = 'blob'
  sent: unknown[] = []
  closed = false
  onopen: ((ev: unknown) => void) | null = null
  onmessage: ((ev: { data: unknown }) => void) | null = null
  onerror: ((ev: unknown) => void) | null = null
  onclose: ((ev: unknown) => void) | null = null
  readonly url: string

  constructor(url: string) {
    this.url = url
  }

  send(data: unknown) {
    if (this.readyState !== 1) throw new Error('send on a socket that is not open')
    this.sent.push(data)
  }

  // As in browsers, the close event of a close() the page asked for comes later.
  close() {
    this.closed = true
    if (this.readyState >= 2) return
    this.readyState = 2
    queueMicrotask(() => {
      this.readyState = 3
      this.onclose?.({})
    })
  }

  // The server's side.
  open() {
    this.readyState = 1
    this.onopen?.({})
  }
  receive(data: unknown) {
    this.onmessage?.({ data })
  }
  fail() {
    this.onerror?.({})
    this.drop()
  }
  drop() {
    this.readyState = 3
    this.onclose?.({})
  }

  // The messages sent so far, text parsed as JSON and bytes decoded as UTF-8 (tagged, to tell them apart).
  messages(): unknown[] {
    return this.sent.map((m) =>
      typeof m === 'string' ? JSON.parse(m) : { bytes: new TextDecoder().decode(m as Uint8Array) },
    )
  }
}

function json(body: unknown, status = 200, statusText = 'OK'): Response {
  return new Response(JSON.stringify(body), { status, statusText, headers: { 'Content-Type': 'application/json' } })
}

function bytes(text: string): Uint8Array {
  return new TextEncoder().encode(text)
}

function streamOf(chunks: Uint8Array[]): ReadableStream<Uint8Array> {
  return new ReadableStream({
    start(c) {
      for (const chunk of chunks) c.enqueue(chunk)
      c.close()
    },
  })
}

// An answer that never comes; the request fails as fetch fails when its signal aborts.
function hanging(call: Call): Promise<Response> {
  return new Promise((_, reject) => {
    call.signal?.addEventListener('abort', () => reject(new DOMException('The operation was aborted.', 'AbortError')))
  })
}

// An answer whose body the test feeds by hand; aborting the request breaks the body, as in browsers.
function feeder(headers: Record<string, string> = {}) {
  let ctl!: ReadableStreamDefaultController<Uint8Array>
  const body = new ReadableStream<Uint8Array>({
    start(c) {
      ctl = c
    },
  })
  return {
    push: (chunk: Uint8Array) => ctl.enqueue(chunk),
    end: () => ctl.close(),
    reply: (call: Call) => {
      call.signal?.addEventListener('abort', () => ctl.error(new DOMException('The operation was aborted.', 'AbortError')))
      return new Response(body, { status: 200, headers })
    },
  }
}

function load(search = '', where: { protocol?: string; host?: string } = {}, checked = false) {
  const calls: Call[] = []
  const replies: Reply[] = []
  const sockets: FakeSocket[] = []
  const fetch = async (url: string, init: RequestInit = {}) => {
    const call: Call = {
      url,
      method: init.method ?? 'GET',
      headers: (init.headers ?? {}) as Record<string, string>,
      body: init.body,
      signal: init.signal ?? undefined,
    }
    calls.push(call)
    if (call.signal?.aborted) throw new DOMException('The operation was aborted.', 'AbortError')
    const reply = replies.shift() ?? json({ ok: true })
    return typeof reply === 'function' ? reply(call) : reply
  }
  const place = { protocol: where.protocol ?? 'http:', host: where.host ?? '127.0.0.1:18080' }
  const listeners: ((ev: { source: unknown; data: unknown }) => void)[] = []
  const query = new URLSearchParams(search)
  const anything = () => true
  const relay = new PluginRelay({
    frame: () => ctx as unknown as Window,
    scope: {
      serverId: query.get('server_id') ? Number(query.get('server_id')) : null,
      sessionId: query.get('session_id'),
      guest: query.get('guest'),
    },
    fetch,
    WebSocket: class extends FakeSocket {
      constructor(url: string) {
        super(url)
        sockets.push(this)
      }
    },
    location: place,
    ...(checked
      ? {}
      : {
          checkRequest: (_s: unknown, _m: string, url: string) => ({ ok: true as const, url }),
          checkSocket: (_s: unknown, url: string) => ({ ok: true as const, url: new URL(url).pathname + new URL(url).search }),
          checkStart: anything,
        }),
  })
  const parent = {
    postMessage: (data: unknown, origin: string) => {
      if (origin !== `${place.protocol}//${place.host}`) throw new Error(`posted to ${origin}`)
      relay.handle({ source: ctx, data } as unknown as MessageEvent)
    },
  }
  const ctx: Record<string, unknown> = {
    location: { search, ...place },
    parent,
    addEventListener: (type: string, fn: (ev: { source: unknown; data: unknown }) => void) => {
      if (type === 'message') listeners.push(fn)
    },
    postMessage: (data: unknown) => {
      for (const fn of listeners) fn({ source: parent, data })
    },
    Response,
    ReadableStream,
    DOMException,
    TextDecoder,
    TextEncoder,
    AbortController,
    URLSearchParams,
    FormData,
    Blob,
  }
  ctx.window = ctx
  vm.createContext(ctx)
  vm.runInContext(source, ctx)
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  const Q = ctx.QELMAR as any
  return { Q, calls, replies, sockets }
}

// The error a promise rejects with (errors made inside the fake window are not this realm's Error).
async function rejection(p: Promise<unknown>): Promise<{ name: string; message: string; status?: number }> {
  try {
    await p
  } catch (e) {
    return e as { name: string; message: string; status?: number }
  }
  throw new Error('expected the call to fail')
}

function thrown(fn: () => unknown): { name: string; message: string } {
  try {
    fn()
  } catch (e) {
    return e as { name: string; message: string }
  }
  throw new Error('expected a throw')
}

function bodyOf(call: Call): unknown {
  return JSON.parse(call.body as string)
}

describe('URLs', () => {
  it.each([
    ['', '/api/servers', '/api/servers'],
    ['?guest=tok', '/api/servers', '/api/servers?guest=tok'],
    ['?guest=tok', '/api/x?a=1', '/api/x?a=1&guest=tok'],
    ['?guest=a%20b%26c', '/api/x', '/api/x?guest=a%20b%26c'],
  ])('page %j calls %s as %s', async (search, path, url) => {
    const { Q, calls } = load(search)
    await Q.request('GET', path)
    expect(calls[0].url).toBe(url)
  })

  it.each([
    // [page query, call, URL]
    ['?guest=g&server_id=3', (Q: any) => Q.monitor.get(5), '/api/guest/monitor?guest=g'],
    ['?server_id=3', (Q: any) => Q.monitor.get(7), '/api/servers/7/monitor'],
    ['?server_id=3', (Q: any) => Q.monitor.history(), '/api/servers/3/monitor/history'],
    ['?guest=g', (Q: any) => Q.processes.list(undefined, 5, 'ssh'), '/api/guest/processes?limit=5&search=ssh&guest=g'],
    ['?guest=g', (Q: any) => Q.sftp.list(9, '/etc'), '/api/sftp/0/list?path=%2Fetc&guest=g'],
    ['?server_id=3', (Q: any) => Q.sftp.list(7), '/api/sftp/7/list?path=%2F'],
    ['?server_id=3', (Q: any) => Q.sftp.read(null, '/a b'), '/api/sftp/3/read?path=%2Fa+b'],
    ['?server_id=3', (Q: any) => Q.sftp.download(undefined, '/x').promise, '/api/sftp/3/download?path=%2Fx'],
    ['?server_id=3', (Q: any) => Q.servers.get(), '/api/servers/3'],
  ])('page %j: server and file-manager paths', async (search, invoke, url) => {
    const { Q, calls } = load(search)
    await invoke(Q)
    expect(calls[0].url).toBe(url)
  })

  it('follows currentServerId when the page changes it', async () => {
    const { Q, calls } = load('?server_id=3')
    expect(Q.currentServerId).toBe(3)
    Q.currentServerId = 12
    await Q.docker.list()
    await Q.sftp.mkdir(undefined, '/d')
    expect(calls.map((c) => c.url)).toEqual(['/api/servers/12/docker/containers', '/api/sftp/12/mkdir'])
  })

  it.each([
    ['monitor', (Q: any) => Q.monitor.get()],
    ['processes.kill', (Q: any) => Q.processes.kill(undefined, 1)],
    ['sftp.list', (Q: any) => Q.sftp.list()],
    ['sftp.download', (Q: any) => Q.sftp.download(null, '/x').promise],
    ['sftp.upload', (Q: any) => Q.sftp.upload(null, '/x', new Blob(['a'])).promise],
    ['servers.get', (Q: any) => Q.servers.get()],
  ])('%s without a current server fails with 没有当前主机 and calls nothing', async (_, invoke) => {
    for (const search of ['', '?server_id=', '?server_id=abc']) {
      const { Q, calls } = load(search)
      expect(Q.currentServerId).toBeNull()
      expect((await rejection(invoke(Q))).message).toBe('没有当前主机')
      expect(calls).toEqual([])
    }
  })
})

describe('members', () => {
  // [call, method, URL, JSON body]; the page works on server 4.
  it.each([
    [(Q: any) => Q.servers.list(), 'GET', '/api/servers', undefined],
    [(Q: any) => Q.processes.list(), 'GET', '/api/servers/4/processes?limit=100', undefined],
    [(Q: any) => Q.processes.list(4, 0, ''), 'GET', '/api/servers/4/processes?limit=0', undefined],
    [(Q: any) => Q.processes.detail(4, 321), 'GET', '/api/servers/4/processes/321', undefined],
    [(Q: any) => Q.processes.kill(4, 321), 'POST', '/api/servers/4/processes/321/kill', { signal: 'TERM' }],
    [(Q: any) => Q.processes.kill(4, 321, 'KILL'), 'POST', '/api/servers/4/processes/321/kill', { signal: 'KILL' }],
    [(Q: any) => Q.command.batch([1, 2], 'uptime'), 'POST', '/api/servers/batch-run-command', { server_ids: [1, 2], command: 'uptime' }],
    [(Q: any) => Q.services.list(), 'GET', '/api/servers/4/services', undefined],
    [(Q: any) => Q.services.action(4, 'getty@tty1.service', 'restart'), 'POST', '/api/servers/4/services/getty%40tty1.service/action', { action: 'restart' }],
    [(Q: any) => Q.services.status(4, 'nginx'), 'GET', '/api/servers/4/services/nginx/status', undefined],
    [(Q: any) => Q.services.logs(4, 'nginx'), 'GET', '/api/servers/4/services/nginx/logs?tail=200', undefined],
    [(Q: any) => Q.services.logs(4, 'nginx', 50), 'GET', '/api/servers/4/services/nginx/logs?tail=50', undefined],
    [(Q: any) => Q.firewall.rules(), 'GET', '/api/servers/4/firewall', undefined],
    [(Q: any) => Q.firewall.install(), 'POST', '/api/servers/4/firewall/install', {}],
    [(Q: any) => Q.firewall.stop(), 'POST', '/api/servers/4/firewall/stop', {}],
    [(Q: any) => Q.docker.networks(), 'GET', '/api/servers/4/docker/networks', undefined],
    [(Q: any) => Q.disks.partitions(), 'GET', '/api/servers/4/disks', undefined],
    [(Q: any) => Q.sftp.write(4, '/f', 'x'), 'POST', '/api/sftp/4/write', { path: '/f', content: 'x', encoding: 'utf-8', bom: false }],
    [(Q: any) => Q.sftp.write(4, '/f', 'x', { encoding: 'gb18030', bom: true }), 'POST', '/api/sftp/4/write', { path: '/f', content: 'x', encoding: 'gb18030', bom: true }],
    [(Q: any) => Q.sftp.rename(4, '/a', '/b'), 'POST', '/api/sftp/4/rename', { old_path: '/a', new_path: '/b' }],
    [(Q: any) => Q.sftp.chmod(4, '/a', 0o644), 'POST', '/api/sftp/4/chmod', { path: '/a', mode: 420 }],
    [(Q: any) => Q.sftp.move(4, '/a', '/b', true), 'POST', '/api/sftp/4/move', { src: '/a', dst: '/b', overwrite: true }],
    [(Q: any) => Q.sftp.copy(4, '/a', '/b'), 'POST', '/api/sftp/4/copy', { src: '/a', dst: '/b', overwrite: false }],
    [(Q: any) => Q.crontab.append(4, '* * * * * date'), 'POST', '/api/servers/4/crontab', { line: '* * * * * date' }],
    [(Q: any) => Q.crontab.replace(4, 2, '@daily x'), 'PUT', '/api/servers/4/crontab/2', { line: '@daily x' }],
    [(Q: any) => Q.crontab.remove(4, 2), 'DELETE', '/api/servers/4/crontab/2', undefined],
    [(Q: any) => Q.quickCommands.list(), 'GET', '/api/quick-commands', undefined],
  ])('%#: %s %s', async (invoke, method, url, body) => {
    const { Q, calls } = load('?server_id=4')
    await invoke(Q)
    expect(calls).toHaveLength(1)
    expect([calls[0].method, calls[0].url]).toEqual([method, url])
    if (body === undefined) {
      expect(calls[0].body).toBeUndefined()
    } else {
      expect(calls[0].headers['Content-Type']).toBe('application/json')
      expect(bodyOf(calls[0])).toEqual(body)
    }
  })

  it('request sends JSON, decodes the answer and honours the signal', async () => {
    const { Q, calls, replies } = load()
    replies.push(json({ id: 1, name: 'web' }), new Response('', { status: 200 }))
    expect(await Q.request('PUT', '/api/thing', { a: [1, '二'] })).toEqual({ id: 1, name: 'web' })
    expect(calls[0].method).toBe('PUT')
    expect(bodyOf(calls[0])).toEqual({ a: [1, '二'] })
    expect(await Q.request('DELETE', '/api/thing')).toBeNull()

    replies.push(hanging)
    const controller = new AbortController()
    const pending = Q.request('GET', '/api/slow', undefined, { signal: controller.signal })
    await vi.waitFor(() => expect(calls).toHaveLength(3))
    controller.abort()
    expect((await rejection(pending)).name).toBe('AbortError')
  })

  it('reads a file as text, even when it looks like JSON', async () => {
    const { Q, replies } = load('?server_id=4')
    replies.push(new Response('{"a": 1}\n中文', { status: 200 }))
    expect(await Q.sftp.read(4, '/f.json')).toBe('{"a": 1}\n中文')
  })
})

describe('the error rule', () => {
  it.each([
    ['命令不能为空', 400, json({ error: '命令不能为空' }, 400, 'Bad Request')],
    ['Not Found', 404, json({ error: '' }, 404, 'Not Found')],
    ['Internal Server Error', 500, json({ message: 'x' }, 500, 'Internal Server Error')],
    ['Bad Gateway', 502, new Response('<html>bad gateway</html>', { status: 502, statusText: 'Bad Gateway' })],
    ['Found', 302, new Response('', { status: 302, statusText: 'Found' })],
    ['HTTP 503', 503, new Response('', { status: 503 })],
  ])('the answer gives %j (status %i)', async (message, status, reply) => {
    // The same rule for JSON calls, raw reads and streamed calls.
    const invokers = [
      (Q: any) => Q.processes.list(4),
      (Q: any) => Q.sftp.read(4, '/f'),
      (Q: any) => Q.sftp.download(4, '/f').promise,
      (Q: any) => Q.sftp.uploadChunk(4, 'u1', 0, new Blob(['x'])),
      (Q: any) => Q.command.runStream('ls', () => {}).promise,
    ]
    for (const invoke of invokers) {
      const { Q, replies } = load()
      replies.push(reply.clone())
      const err = await rejection(invoke(Q))
      expect(err.message).toBe(message)
      expect(err.status).toBe(status)
    }
  })
})

describe('command.run and runStream', () => {
  it.each([
    [30, 30],
    [5.9, 5],
    ['12', 12],
    [0.5, 0],
    [0, 0],
    [-3, 0],
    [Number.NaN, 0],
    [Number.POSITIVE_INFINITY, 0],
    [undefined, 0],
  ])('time-out %j is sent as %i', async (given, sent) => {
    const { Q, calls, replies } = load('?session_id=plgs-1&server_id=4')
    replies.push(json({ output: 'hi', error: '' }), new Response('', { status: 200 }))
    expect(await Q.command.run(4, 'echo hi', given)).toEqual({ output: 'hi', error: '' })
    await Q.command.runStream('echo hi', () => {}, given).promise
    expect(calls.map((c) => [c.url, bodyOf(c)])).toEqual([
      ['/api/plugins/exec', { session_id: 'plgs-1', command: 'echo hi', timeout_seconds: sent }],
      ['/api/plugins/exec-stream', { session_id: 'plgs-1', command: 'echo hi', timeout_seconds: sent }],
    ])
  })

  // What the server writes for a command printing two lines, with a comment and a non-JSON payload.
  const wire = bytes(
    'event: start\ndata: "printf"\n\n' +
      ': keep-alive\n\n' +
      'event: line\ndata: "héllo 世界\\r\\n"\n\n' +
      'event: line\r\ndata: "€ 2"\r\n\r\n' +
      'event: note\ndata: not json\ndata: second\n\n' +
      'event: done\ndata: "ok"\n\n',
  )
  const events = [
    ['printf', 'start'],
    ['héllo 世界\r\n', 'line'],
    ['€ 2', 'line'],
    ['not json\nsecond', 'note'],
    ['ok', 'done'],
  ]

  async function streamed(chunks: Uint8Array[]) {
    const { Q, replies } = load('?session_id=s')
    replies.push(new Response(streamOf(chunks), { status: 200 }))
    const seen: unknown[] = []
    await Q.command.runStream('printf', (data: unknown, event: string) => seen.push([data, event])).promise
    return seen
  }

  it('passes every event, whole or in single bytes', async () => {
    expect(await streamed([wire])).toEqual(events)
    expect(await streamed([...wire].map((b) => Uint8Array.of(b)))).toEqual(events)
  })

  it('passes every event whatever the split between two chunks', async () => {
    // Covers cuts inside "\n\n", inside "\r\n" and inside every multi-byte character.
    for (let at = 1; at < wire.length; at++) {
      expect(await streamed([wire.subarray(0, at), wire.subarray(at)])).toEqual(events)
    }
  })

  it('passes a JSON payload decoded and drops an event the stream leaves unfinished', async () => {
    const seen = await streamed([bytes('event: x\ndata: {"n": [1, 2]}\n\nevent: line\ndata: "cut off"')])
    expect(seen).toEqual([[{ n: [1, 2] }, 'x']])
  })

  it('stops on abort', async () => {
    const { Q, replies } = load('?session_id=s')
    const body = feeder()
    replies.push(body.reply)
    const onChunk = vi.fn()
    const run = Q.command.runStream('tail -f x', onChunk)
    body.push(bytes('event: line\ndata: "a"\n\n'))
    await vi.waitFor(() => expect(onChunk).toHaveBeenCalledWith('a', 'line'))
    run.abort()
    expect((await rejection(run.promise)).name).toBe('AbortError')
    expect(onChunk).toHaveBeenCalledTimes(1)
  })
})

describe('command.runInteractive', () => {
  function start(search = '?session_id=plgs-9', options?: unknown, where?: { protocol?: string; host?: string }) {
    const w = load(search, where)
    const onOutput = vi.fn()
    const onExit = vi.fn()
    const run = w.Q.command.runInteractive('top', { onOutput, onExit }, options)
    return { ...w, run, socket: w.sockets[0], onOutput, onExit }
  }

  it.each([
    ['?session_id=s', {}, 'ws://127.0.0.1:18080/ws/plugins/interactive'],
    ['?session_id=s&guest=g', {}, 'ws://127.0.0.1:18080/ws/plugins/interactive?guest=g'],
    ['?session_id=s', { protocol: 'https:', host: 'deck.example:8443' }, 'wss://deck.example:8443/ws/plugins/interactive'],
  ])('page %j at %j connects to %s', (search, where, url) => {
    expect(start(search, undefined, where).socket.url).toBe(url)
  })

  it.each([
    [undefined, { timeout_seconds: 0, cols: 80, rows: 24 }],
    [{ timeoutSeconds: 9.7, cols: 120, rows: 40 }, { timeout_seconds: 9, cols: 120, rows: 40 }],
    [{ timeout_seconds: 60 }, { timeout_seconds: 60, cols: 80, rows: 24 }],
    [{ timeoutSeconds: -5 }, { timeout_seconds: 0, cols: 80, rows: 24 }],
    [{ timeoutSeconds: Number.POSITIVE_INFINITY }, { timeout_seconds: 0, cols: 80, rows: 24 }],
  ])('options %j start with %j', (options, sizes) => {
    const { socket } = start('?session_id=plgs-9', options)
    socket.open()
    expect(socket.messages()).toEqual([{ type: 'start', session_id: 'plgs-9', command: 'top', ...sizes }])
  })

  it('sends the start, then the input written before open, then the last resize', () => {
    const { run, socket } = start()
    run.write('ls\r')
    run.resize(100, 30)
    run.write(Uint8Array.of(0x1b, 0x5b, 0x41))
    run.resize(132, 43)
    // Text that reads like a control message is still only input.
    run.write('{"type":"start"}')
    expect(socket.sent).toEqual([])
    socket.open()
    expect(socket.binaryType).toBe('arraybuffer')
    run.write('q')
    run.resize(90, 20)
    expect(socket.messages()).toEqual([
      { type: 'start', session_id: 'plgs-9', command: 'top', timeout_seconds: 0, cols: 80, rows: 24 },
      { bytes: 'ls\r' },
      { bytes: '\x1b[A' },
      { bytes: '{"type":"start"}' },
      { type: 'resize', cols: 132, rows: 43 },
      { bytes: 'q' },
      { type: 'resize', cols: 90, rows: 20 },
    ])
    // Bytes go out as they were given.
    expect(socket.sent.every((m) => typeof m === 'string' || ArrayBuffer.isView(m))).toBe(true)
  })

  it('decodes output as one UTF-8 stream and ends with the exit message', async () => {
    const { run, socket, onOutput, onExit } = start()
    socket.open()
    const out = bytes('héllo 世界')
    // Cut inside "é" and inside "世"; the last message ends half-way through "界".
    socket.receive(out.slice(0, 2).buffer)
    socket.receive(out.slice(2, 8).buffer)
    socket.receive(out.slice(8, 12).buffer)
    socket.receive('{"type":"exit","reason":"exited"}')
    expect(await run.promise).toEqual({ type: 'exit', reason: 'exited' })
    expect(onOutput.mock.calls.map((c) => c[0]).join('')).toBe('héllo 世\uFFFD')
    expect(onOutput.mock.calls.flat().every((t: string) => t !== '')).toBe(true)
    expect(onExit).toHaveBeenCalledWith({ type: 'exit', reason: 'exited' })
    expect(socket.closed).toBe(true)
  })

  it.each([
    ['{"type":"error","error":"invalid start request"}', 'invalid start request'],
    ['{"type":"error","error":"duplicate start request"}', 'duplicate start request'],
    ['{"type":"resize","cols":1,"rows":1}', 'unexpected interactive websocket message'],
    ['null', 'unexpected interactive websocket message'],
    ['[1]', 'unexpected interactive websocket message'],
    ['exit', 'invalid interactive websocket message'],
  ])('text message %s ends with %j', async (text, message) => {
    const { run, socket, onOutput, onExit } = start()
    socket.open()
    socket.receive(text)
    socket.receive(bytes('late').buffer)
    expect((await rejection(run.promise)).message).toBe(message)
    expect(socket.closed).toBe(true)
    expect(onOutput).not.toHaveBeenCalled()
    expect(onExit).not.toHaveBeenCalled()
  })

  it.each([
    ['a socket error', 'interactive websocket failed', (s: FakeSocket) => s.fail()],
    ['a close before open', 'interactive websocket closed unexpectedly', (s: FakeSocket) => s.drop()],
    [
      'a close after output',
      'interactive websocket closed unexpectedly',
      (s: FakeSocket) => {
        s.open()
        s.receive(bytes('x').buffer)
        s.drop()
      },
    ],
  ])('%s ends with %j', async (_, message, act) => {
    const { run, socket } = start()
    act(socket)
    expect((await rejection(run.promise)).message).toBe(message)
  })

  it.each([false, true])('abort (socket open: %s) ends with {reason: "aborted"} and closes', async (opened) => {
    const { run, socket, onExit } = start()
    if (opened) socket.open()
    run.write('x')
    run.abort()
    run.write('y')
    run.resize(10, 10)
    expect(await run.promise).toEqual({ reason: 'aborted' })
    expect(socket.closed).toBe(true)
    expect(onExit).not.toHaveBeenCalled()
    // Nothing written after the abort leaves, and an open that races the abort sends nothing.
    if (!opened) socket.open()
    const begin = { type: 'start', session_id: 'plgs-9', command: 'top', timeout_seconds: 0, cols: 80, rows: 24 }
    expect(socket.messages()).toEqual(opened ? [begin, { bytes: 'x' }] : [])
  })

  it.each([
    [{ cols: 0 }, 'columns must be a positive integer'],
    [{ cols: -80 }, 'columns must be a positive integer'],
    [{ cols: 80.5 }, 'columns must be a positive integer'],
    [{ cols: '80' }, 'columns must be a positive integer'],
    [{ cols: Number.NaN }, 'columns must be a positive integer'],
    [{ rows: 0 }, 'rows must be a positive integer'],
    [{ rows: Number.POSITIVE_INFINITY }, 'rows must be a positive integer'],
  ])('options %j throw a TypeError %j before connecting', (options, message) => {
    const { Q, sockets } = load('?session_id=s')
    const err = thrown(() => Q.command.runInteractive('top', {}, options))
    expect([err.name, err.message]).toEqual(['TypeError', message])
    expect(sockets).toEqual([])
  })

  it.each([
    [120, 0, 'rows must be a positive integer'],
    [0, 40, 'columns must be a positive integer'],
    [undefined, 40, 'columns must be a positive integer'],
  ])('resize(%j, %j) throws %j and sends nothing', (cols, rows, message) => {
    const { run, socket } = start()
    socket.open()
    const err = thrown(() => run.resize(cols, rows))
    expect([err.name, err.message]).toEqual(['TypeError', message])
    expect(socket.sent).toHaveLength(1)
  })
})

describe('sftp.upload', () => {
  // A file whose every byte differs from its neighbours, so a misplaced piece shows.
  function fileOf(size: number): Uint8Array<ArrayBuffer> {
    const data = new Uint8Array(size)
    for (let i = 0; i < size; i++) data[i] = (i * 7 + (i >> 10)) & 0xff
    return data
  }

  // The pieces the server received, with their offsets, reassembled.
  async function received(calls: Call[]) {
    const chunks = calls.filter((c) => c.url.includes('/upload/chunk'))
    const pieces: { offset: number; data: Uint8Array }[] = []
    for (const c of chunks) {
      const form = c.body as FormData
      expect(form.get('upload_id')).toBe('up-1')
      const file = form.get('file') as Blob
      pieces.push({ offset: Number(form.get('offset')), data: new Uint8Array(await file.arrayBuffer()) })
    }
    return pieces
  }

  it.each([
    [undefined, 2.5 * MiB, [MiB, MiB, 0.5 * MiB]],
    [100, 2.5 * MiB, [MiB, MiB, 0.5 * MiB]],
    [-1, 1.5 * MiB, [MiB, 0.5 * MiB]],
    [2 * MiB + 0.5, 5 * MiB, [2 * MiB, 2 * MiB, MiB]],
    [64 * MiB, 17 * MiB, [16 * MiB, MiB]],
    [MiB, MiB, [MiB]],
    [MiB, 0, []],
  ])('chunk size %j for %i bytes sends pieces %j', async (chunkSize, size, sizes) => {
    const { Q, calls, replies } = load('?server_id=6&guest=g')
    replies.push(json({ upload_id: 'up-1' }))
    const file = fileOf(size)
    const progress: number[][] = []
    const up = Q.sftp.upload(6, '/srv/a.bin', new Blob([file]), {
      chunkSize,
      onProgress: (sent: number, total: number) => progress.push([sent, total]),
    })
    expect(await up.promise).toEqual({ ok: true })

    expect(calls[0].url).toBe('/api/sftp/0/upload/start?guest=g')
    expect(bodyOf(calls[0])).toEqual({ path: '/srv/a.bin', size })
    const pieces = await received(calls)
    expect(pieces.map((p) => p.data.length)).toEqual(sizes)
    let at = 0
    for (const p of pieces) {
      expect(p.offset).toBe(at)
      expect(Buffer.from(p.data).equals(file.subarray(at, at + p.data.length))).toBe(true)
      at += p.data.length
    }
    expect(at).toBe(size)
    const sums = sizes.map((_, i) => sizes.slice(0, i + 1).reduce((a, b) => a + b, 0))
    expect(progress).toEqual(sums.map((s) => [s, size]))
    const last = calls[calls.length - 1]
    expect([last.url, bodyOf(last)]).toEqual(['/api/sftp/0/upload/commit?guest=g', { upload_id: 'up-1' }])
    expect(calls.some((c) => c.url.includes('/upload/chunk?guest=g'))).toBe(sizes.length > 0)
  })

  it('takes text as the file content', async () => {
    const { Q, calls, replies } = load('?server_id=6')
    replies.push(json({ upload_id: 'up-1' }))
    await Q.sftp.upload(6, '/a.txt', '中文').promise
    const [piece] = await received(calls)
    expect(new TextDecoder().decode(piece.data)).toBe('中文')
    expect(bodyOf(calls[0])).toEqual({ path: '/a.txt', size: 6 })
  })

  // failing: which request after the start fails.
  it.each([
    ['the second piece', true, 2, '写入分片失败: disk full'],
    ['the commit', false, 3, '提交上传失败: rename'],
  ])('a failure of %s rejects with its message (cancelled: %s)', async (_, cancelled, failing, message) => {
    const { Q, calls, replies } = load('?server_id=6')
    replies.push(json({ upload_id: 'up-1' }))
    for (let i = 1; i < failing; i++) replies.push(json({ ok: true }))
    replies.push(json({ error: message }, 502, 'Bad Gateway'))
    const up = Q.sftp.upload(6, '/a', new Blob([fileOf(2 * MiB)]))
    expect((await rejection(up.promise)).message).toBe(message)
    const steps = calls.map((c) => c.url.replace('/api/sftp/6/upload/', ''))
    if (cancelled) {
      expect(steps).toEqual(['start', 'chunk', 'chunk', 'cancel'])
      expect(bodyOf(calls[3])).toEqual({ upload_id: 'up-1' })
    } else {
      expect(steps).toEqual(['start', 'chunk', 'chunk', 'commit'])
    }
  })

  it('abort during a piece cancels the upload and rejects with 已取消', async () => {
    const { Q, calls, replies } = load('?server_id=6')
    replies.push(json({ upload_id: 'up-1' }), json({ ok: true }), hanging, json({ error: 'gone' }, 400))
    const progress = vi.fn()
    const up = Q.sftp.upload(6, '/a', new Blob([fileOf(3 * MiB)]), { onProgress: progress })
    await vi.waitFor(() => expect(calls).toHaveLength(3))
    up.abort()
    // The cancel goes out even though the upload's own requests were aborted, and its failure is not
    // what the caller sees.
    expect((await rejection(up.promise)).message).toBe('已取消')
    expect(calls.map((c) => c.url.replace('/api/sftp/6/upload/', ''))).toEqual(['start', 'chunk', 'chunk', 'cancel'])
    expect(calls[3].signal?.aborted ?? false).toBe(false)
    expect(progress).toHaveBeenCalledTimes(1)
  })

  it('abort while the start is answered cancels before any piece', async () => {
    const { Q, calls, replies } = load('?server_id=6')
    let answer!: (r: Response) => void
    replies.push(() => new Promise<Response>((resolve) => (answer = resolve)))
    const up = Q.sftp.upload(6, '/a', new Blob(['abc']))
    await vi.waitFor(() => expect(calls).toHaveLength(1))
    up.abort()
    answer(json({ upload_id: 'up-1' }))
    expect((await rejection(up.promise)).message).toBe('已取消')
    expect(calls.map((c) => c.url.replace('/api/sftp/6/upload/', ''))).toEqual(['start', 'cancel'])
  })

  it("follows the caller's signal, and one aborted already sends nothing", async () => {
    const { Q, calls, replies } = load('?server_id=6')
    const controller = new AbortController()
    replies.push(json({ upload_id: 'up-1' }), hanging)
    const up = Q.sftp.upload(6, '/a', new Blob(['abc']), { signal: controller.signal })
    await vi.waitFor(() => expect(calls).toHaveLength(2))
    controller.abort()
    expect((await rejection(up.promise)).message).toBe('已取消')
    expect(calls.map((c) => c.url.replace('/api/sftp/6/upload/', ''))).toEqual(['start', 'chunk', 'cancel'])

    const again = Q.sftp.upload(6, '/b', new Blob(['abc']), { signal: controller.signal })
    expect((await rejection(again.promise)).message).toBe('已取消')
    expect(calls).toHaveLength(3)
  })
})

describe('sftp.download', () => {
  it.each([
    [{ 'Content-Length': '10' }, 10],
    [{}, 0],
  ])('headers %j report progress against %i', async (headers, total) => {
    const { Q, replies } = load('?server_id=2')
    replies.push(new Response(streamOf([bytes('abc'), bytes('defg'), bytes('hij')]), { status: 200, headers }))
    const progress: number[][] = []
    const down = Q.sftp.download(2, '/f', { onProgress: (n: number, t: number) => progress.push([n, t]) })
    const blob = await down.promise
    expect(await blob.text()).toBe('abcdefghij')
    expect(progress).toEqual([
      [3, total],
      [7, total],
      [10, total],
    ])
  })

  it('abort stops the transfer', async () => {
    const { Q, replies } = load('?server_id=2')
    const body = feeder({ 'Content-Length': '100' })
    replies.push(body.reply)
    const progress = vi.fn()
    const down = Q.sftp.download(2, '/big', { onProgress: progress })
    body.push(bytes('0123456789'))
    await vi.waitFor(() => expect(progress).toHaveBeenCalledWith(10, 100))
    down.abort()
    expect((await rejection(down.promise)).name).toBe('AbortError')
    expect(progress).toHaveBeenCalledTimes(1)
  })
})

// With the workspace's checks: the page's own server and session work as before; anything else rejects
// with the relay's 403, and no request leaves.
describe('through the relay of a page for server 4', () => {
  it.each([
    [(Q: any) => Q.monitor.get(7)],
    [(Q: any) => Q.servers.get(5)],
    [(Q: any) => Q.sftp.list(5, '/')],
    [(Q: any) => Q.command.batch([4, 5], 'id')],
    [(Q: any) => Q.request('GET', '/api/backup/export')],
    [(Q: any) => Q.request('POST', '/api/plugins/exec', { session_id: 'plgs-other', command: 'id' })],
    [(Q: any) => Q.request('GET', '/api/servers/4', undefined, { headers: { 'Content-Type': 'text/plain' } }).then(() => Q.request('DELETE', '/api/servers/4'))],
  ])('%# is refused', async (invoke) => {
    const { Q, calls } = load('?server_id=4&session_id=plgs-own', {}, true)
    const err = await rejection(invoke(Q))
    expect([err.message, err.status]).toEqual([RELAY_FORBIDDEN, 403])
    expect(calls.filter((c) => c.url !== '/api/servers/4')).toEqual([])
  })

  it('runs commands, streams and terminals on its own session', async () => {
    const { Q, calls, replies, sockets } = load('?server_id=4&session_id=plgs-own', {}, true)
    replies.push(json([{ id: 4 }]), json({ output: 'ok', error: '' }), new Response('event: done\ndata: "ok"\n\n'))
    expect(await Q.servers.list()).toEqual([{ id: 4 }])
    expect(await Q.command.run(4, 'id')).toEqual({ output: 'ok', error: '' })
    const seen: unknown[] = []
    await Q.command.runStream('id', (d: unknown, e: string) => seen.push([d, e])).promise
    expect(seen).toEqual([['ok', 'done']])
    expect(calls.map((c) => c.url)).toEqual(['/api/servers', '/api/plugins/exec', '/api/plugins/exec-stream'])

    const run = Q.command.runInteractive('id', {})
    sockets[0].open()
    sockets[0].receive('{"type":"exit","reason":"exited"}')
    expect(await run.promise).toEqual({ type: 'exit', reason: 'exited' })
    expect(sockets[0].url).toBe('ws://127.0.0.1:18080/ws/plugins/interactive')
    expect(sockets[0].messages()[0]).toMatchObject({ type: 'start', session_id: 'plgs-own' })
  })
})
