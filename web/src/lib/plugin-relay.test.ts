// The relay's checks, as a hostile plugin would probe them: the bridge's own calls pass for the frame's
// server and session; other endpoints, other servers, other sessions, and paths that would turn into
// another route once the server decodes them, are refused.
import { describe, expect, it } from 'vitest'
import { checkRelayRequest, checkRelaySocket, PluginRelay, RELAY_FORBIDDEN, startAllowed, type RelayScope } from './plugin-relay'

const saved: RelayScope = { serverId: 4, sessionId: 'plgs-own', guest: null }
const guest: RelayScope = { serverId: 0, sessionId: 'plgs-own', guest: 'tok' }
const exec = (session: unknown) => JSON.stringify({ session_id: session, command: 'id', timeout_seconds: 0 })

describe('checkRelayRequest', () => {
  // [scope, method, URL, body, URL called or null when refused]
  it.each([
    [saved, 'GET', '/api/servers', null, '/api/servers'],
    [saved, 'GET', '/api/servers/4', null, '/api/servers/4'],
    [saved, 'GET', '/api/servers/4/processes?limit=100&search=ssh', null, '/api/servers/4/processes?limit=100&search=ssh'],
    [saved, 'POST', '/api/servers/4/services/getty%40tty1.service/action', '{}', '/api/servers/4/services/getty%40tty1.service/action'],
    [saved, 'DELETE', '/api/servers/4/crontab/2', null, '/api/servers/4/crontab/2'],
    [saved, 'GET', '/api/sftp/4/download?path=%2Fetc%2Fhosts', null, '/api/sftp/4/download?path=%2Fetc%2Fhosts'],
    [saved, 'POST', '/api/sftp/4/upload/chunk', null, '/api/sftp/4/upload/chunk'],
    [saved, 'POST', '/api/plugins/exec', exec('plgs-own'), '/api/plugins/exec'],
    [saved, 'POST', '/api/plugins/exec-stream', exec('plgs-own'), '/api/plugins/exec-stream'],
    [saved, 'POST', '/api/servers/batch-run-command', '{"server_ids":[4],"command":"id"}', '/api/servers/batch-run-command'],
    [saved, 'GET', '/api/quick-commands', null, '/api/quick-commands'],
    // a guest token the page adds is dropped: the frame is not a guest's
    [saved, 'GET', '/api/servers?guest=stolen', null, '/api/servers'],
    [guest, 'GET', '/api/guest/monitor?guest=tok', null, '/api/guest/monitor?guest=tok'],
    [guest, 'GET', '/api/guest/disks', null, '/api/guest/disks?guest=tok'],
    [guest, 'GET', '/api/sftp/0/list?path=%2F&guest=other', null, '/api/sftp/0/list?path=%2F&guest=tok'],
    [guest, 'POST', '/api/plugins/exec?guest=tok', exec('plgs-own'), '/api/plugins/exec?guest=tok'],

    // endpoints the bridge never calls
    [saved, 'GET', '/api/backup/export', null, null],
    [saved, 'POST', '/api/backup/import', null, null],
    [saved, 'GET', '/api/settings', null, null],
    [saved, 'POST', '/api/plugins/session', '{"server_id":4}', null],
    [saved, 'GET', '/api/plugins/plg-1/file?path=index.html', null, null],
    [saved, 'GET', '/ws/plugins/interactive', null, null],
    [saved, 'GET', '/api/servers/4/password', null, null],
    [saved, 'POST', '/api/servers', '{}', null],
    [saved, 'PUT', '/api/servers/4', '{}', null],
    [saved, 'DELETE', '/api/servers/4', null, null],
    [saved, 'GET', '/api/servers/4/crontab/2/x', null, null],
    [saved, 'POST', '/api/quick-commands', '{}', null],
    [saved, 'GET', '/api/plugins/exec', null, null],
    // another server, or the guest routes of a saved server's frame, or the reverse
    [saved, 'GET', '/api/servers/5', null, null],
    [saved, 'GET', '/api/servers/5/monitor', null, null],
    [saved, 'GET', '/api/servers/04/monitor', null, null],
    [saved, 'GET', '/api/sftp/5/list', null, null],
    [saved, 'GET', '/api/sftp/0/list', null, null],
    [saved, 'GET', '/api/guest/monitor', null, null],
    [guest, 'GET', '/api/servers/0/monitor', null, null],
    [guest, 'GET', '/api/sftp/4/list', null, null],
    [saved, 'POST', '/api/servers/batch-run-command', '{"server_ids":[4,5],"command":"id"}', null],
    [saved, 'POST', '/api/servers/batch-run-command', '{"server_ids":[],"command":"id"}', null],
    [guest, 'POST', '/api/servers/batch-run-command', '{"server_ids":[0],"command":"id"}', null],
    // another session, or none
    [saved, 'POST', '/api/plugins/exec', exec('plgs-other'), null],
    [saved, 'POST', '/api/plugins/exec-stream', exec(' plgs-own'), null],
    [saved, 'POST', '/api/plugins/exec', exec(null), null],
    [saved, 'POST', '/api/plugins/exec', 'not json', null],
    [{ ...saved, sessionId: null }, 'POST', '/api/plugins/exec', exec(null), null],
    // paths that change once decoded or resolved, and other hosts
    [saved, 'GET', '/api/servers/4/processes/..%2F..%2F..%2Fbackup%2Fexport', null, null],
    [saved, 'GET', '/api/servers/4/services/a%5Cb/status', null, null],
    [saved, 'GET', '/api/servers/4/processes/%2e%2e/%2E%2e/%2e./backup/export', null, null],
    [saved, 'GET', '/api/servers/4/processes/%2e%2e', null, null],
    [saved, 'GET', '/api/servers/4/monitor/../../../backup/export', null, null],
    [saved, 'GET', '/api/servers/4/processes/%E0%A4%A', null, null],
    [saved, 'GET', '/api/servers//4/monitor', null, null],
    [saved, 'GET', '//evil.example/api/servers', null, null],
    [saved, 'GET', 'http://127.0.0.1:1/api/servers', null, null],
    [saved, 'GET', 'api/servers', null, null],
  ])('%#: %s %s %s', (scope, method, url, body, called) => {
    const v = checkRelayRequest(scope, method, url, body)
    expect(v).toEqual(called === null ? { ok: false } : { ok: true, url: called })
  })
})

describe('the interactive terminal', () => {
  it.each([
    [saved, 'ws://127.0.0.1:8/ws/plugins/interactive', '/ws/plugins/interactive'],
    [guest, 'wss://h/ws/plugins/interactive?guest=x', '/ws/plugins/interactive?guest=tok'],
    [saved, 'ws://127.0.0.1:8/ws/terminal/abc', null],
    [saved, 'http://127.0.0.1:8/ws/plugins/interactive', null],
    [saved, '/ws/plugins/interactive', null],
    [{ ...saved, sessionId: null }, 'ws://h/ws/plugins/interactive', null],
  ])('%#: socket %s', (scope, url, opened) => {
    expect(checkRelaySocket(scope, url)).toEqual(opened === null ? { ok: false } : { ok: true, url: opened })
  })

  it.each([
    ['{"type":"start","session_id":"plgs-own","command":"top"}', true],
    ['{"type":"start","session_id":"plgs-other","command":"top"}', false],
    ['{"type":"start","command":"top"}', false],
    ['{"type":"resize","cols":1,"rows":1}', false],
    [new Uint8Array([123]), false],
    ['top', false],
  ])('%#: first message %s starts: %s', (data, allowed) => {
    expect(startAllowed(saved, data)).toBe(allowed)
  })
})

// The relay between two fake windows: a message from anything but the frame is ignored, and a refused call
// is answered like a refusal of the server, without any request going out.
describe('PluginRelay', () => {
  function harness() {
    const posted: unknown[] = []
    const frame = { postMessage: (m: unknown) => posted.push(m) } as unknown as Window
    const fetched: string[] = []
    const sockets: { url: string; sent: unknown[]; closed: boolean }[] = []
    const relay = new PluginRelay({
      frame: () => frame,
      scope: saved,
      fetch: async (url) => {
        fetched.push(url)
        return new Response('{"ok":true}', { status: 200, headers: { 'Content-Type': 'application/json' } })
      },
      WebSocket: class {
        binaryType = 'blob'
        readyState = 0
        onopen: ((ev: unknown) => void) | null = null
        onmessage = null
        onerror = null
        onclose: ((ev: unknown) => void) | null = null
        sent: unknown[] = []
        closed = false
        constructor(readonly url: string) {
          sockets.push(this)
        }
        send(d: unknown) {
          this.sent.push(d)
        }
        close() {
          this.closed = true
        }
      },
      location: { protocol: 'http:', host: '127.0.0.1:9' },
    })
    const send = (data: unknown, source: unknown = frame) => relay.handle({ source, data } as MessageEvent)
    return { relay, posted, fetched, sockets, send, frame }
  }

  it('answers only its frame, and refuses with 403 without calling', async () => {
    const { posted, fetched, send } = harness()
    send({ qelmar: 'relay', kind: 'fetch', id: 1, method: 'GET', url: '/api/servers', headers: {}, body: null }, {})
    send({ qelmar: 'relay', kind: 'fetch', id: 2, method: 'GET', url: '/api/backup/export', headers: {}, body: null })
    await new Promise((r) => setTimeout(r, 0))
    expect(fetched).toEqual([])
    const head = posted[0] as { kind: string; id: number; status: number }
    expect([head.kind, head.id, head.status]).toEqual(['head', 2, 403])
    const chunk = posted[1] as { data: ArrayBuffer }
    expect(JSON.parse(new TextDecoder().decode(chunk.data))).toEqual({ error: RELAY_FORBIDDEN })
    expect((posted[2] as { kind: string }).kind).toBe('end')
  })

  it('passes only the content type on, never a guest token header', async () => {
    const { fetched, send, posted } = harness()
    send({ qelmar: 'relay', kind: 'fetch', id: 3, method: 'GET', url: '/api/servers/4', headers: { 'X-Guest-Token': 't' }, body: null })
    await new Promise((r) => setTimeout(r, 0))
    expect(fetched).toEqual(['/api/servers/4'])
    expect((posted[0] as { status: number }).status).toBe(200)
  })

  it('closes a terminal whose first message names another session, before it reaches the server', () => {
    const { sockets, send, posted } = harness()
    send({ qelmar: 'relay', kind: 'ws-open', id: 5, url: 'ws://127.0.0.1:9/ws/plugins/interactive' })
    expect(sockets[0].url).toBe('ws://127.0.0.1:9/ws/plugins/interactive')
    const s = sockets[0] as unknown as { readyState: number; onopen: () => void }
    s.readyState = 1
    s.onopen()
    send({ qelmar: 'relay', kind: 'ws-send', id: 5, data: '{"type":"start","session_id":"plgs-other","command":"id"}' })
    expect(sockets[0].sent).toEqual([])
    expect(sockets[0].closed).toBe(true)
    const events = posted.map((m) => (m as { type: string; data?: string }).type + (m as { data?: string }).data)
    expect(events).toEqual(['openundefined', `message{"type":"error","error":"${RELAY_FORBIDDEN}"}`, 'closeundefined'])
  })
})
