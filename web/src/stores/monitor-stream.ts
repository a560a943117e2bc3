// The live monitor stream of a server, shared by every view that shows it: one WebSocket per server key with a
// use count, closed when the last view lets go. The stream keeps its last figures while it reconnects.
import { reactive } from 'vue'
import { monitorApi, monitorSocketURL, type MonitorIntervals, type MonitorTarget, type ProcessInfo, type Snapshot } from '../api/monitor'
import { classifyMessage, keepNetworkEntries, reconnectDelay, streamIntervals, streamKey, streamPath } from '../lib/monitor-stream'
import { generalSettings } from './prefs'

export const NOTICE_DROPPED = '监控连接断开，重连中…'
export const NOTICE_UNAVAILABLE = '监控不可用'
export const PROCESS_FAILED = '进程采集失败'

export type StreamState = 'connecting' | 'live' | 'reconnecting' | 'failed'

export interface MonitorStream {
  readonly key: string
  // The last snapshot that had figures (network entries kept across a fresh sampler's zeros).
  snapshot: Snapshot | null
  processes: ProcessInfo[]
  // Set when the last process message carried an error (its text in processErrorDetail).
  processError: string
  processErrorDetail: string
  // What the views show above the figures: the dropped connection, an unusable sample, or the server's
  // own text when it could not connect at all; empty while all is well.
  notice: string
  noticeDetail: string
  state: StreamState
}

interface Entry {
  stream: MonitorStream
  users: number
  target: MonitorTarget
  pace: { interval: number; pinterval: number }
  socket: WebSocket | null
  timer: ReturnType<typeof setTimeout> | null
  attempt: number
  waitingOnline: (() => void) | null
}

const entries = new Map<string, Entry>()

function detach(e: Entry): void {
  const s = e.socket
  e.socket = null
  if (!s) return
  s.onopen = s.onmessage = s.onerror = s.onclose = null
  if (s.readyState === WebSocket.OPEN || s.readyState === WebSocket.CONNECTING) s.close()
}

function stopWaiting(e: Entry): void {
  if (e.timer) clearTimeout(e.timer)
  e.timer = null
  if (e.waitingOnline) window.removeEventListener('online', e.waitingOnline)
  e.waitingOnline = null
}

function onMessage(e: Entry, text: string): void {
  const m = classifyMessage(text)
  if (!m) return
  const st = e.stream
  if (m.kind === 'processes') {
    if (m.error) {
      st.processError = PROCESS_FAILED
      st.processErrorDetail = m.error
    } else {
      st.processes = m.processes
      st.processError = ''
      st.processErrorDetail = ''
    }
    return
  }
  if (m.kind === 'failure') {
    st.state = 'failed'
    st.notice = m.error
    st.noticeDetail = ''
    return
  }
  const snap = m.snapshot
  // A message means the stream works: the next drop starts the schedule from the beginning.
  e.attempt = 0
  st.state = 'live'
  if (snap.error) {
    st.notice = NOTICE_UNAVAILABLE
    st.noticeDetail = snap.error
    return
  }
  st.notice = ''
  st.noticeDetail = ''
  st.snapshot = { ...snap, nets: keepNetworkEntries(st.snapshot?.nets, snap.nets) }
}

function connect(e: Entry): void {
  stopWaiting(e)
  detach(e)
  const s = new WebSocket(monitorSocketURL(streamPath(e.target.serverId, e.target.guest, e.pace.interval, e.pace.pinterval)))
  e.socket = s
  if (e.stream.state !== 'reconnecting' && e.stream.state !== 'failed') e.stream.state = 'connecting'
  s.onmessage = (ev) => {
    if (typeof ev.data === 'string') onMessage(e, ev.data)
  }
  s.onclose = () => {
    if (e.socket !== s) return
    e.socket = null
    scheduleReconnect(e)
  }
}

function scheduleReconnect(e: Entry): void {
  const st = e.stream
  // The server's own failure text says more than the generic one; keep it while retrying.
  if (st.state !== 'failed') {
    st.state = 'reconnecting'
    st.notice = NOTICE_DROPPED
    st.noticeDetail = ''
  }
  const retry = () => {
    e.timer = null
    if (typeof navigator !== 'undefined' && navigator.onLine === false) {
      // Offline: no point in counting attempts; go again as soon as the browser is back online.
      e.waitingOnline = () => connect(e)
      window.addEventListener('online', e.waitingOnline, { once: true })
      return
    }
    connect(e)
  }
  const delay = reconnectDelay(e.attempt)
  e.attempt++
  e.timer = setTimeout(retry, delay)
}

export interface StreamHandle {
  stream: MonitorStream
  release: () => void
}

// Joins the stream of a server (starting it for the first view). The pace is that of the first view; later
// views share the running stream.
export function acquireMonitorStream(target: MonitorTarget, pace: { interval: number; pinterval: number }): StreamHandle {
  const key = streamKey(target.serverId, target.guest)
  let e = entries.get(key)
  if (!e) {
    const stream = reactive<MonitorStream>({
      key,
      snapshot: null,
      processes: [],
      processError: '',
      processErrorDetail: '',
      notice: '',
      noticeDetail: '',
      state: 'connecting',
    }) as MonitorStream
    e = { stream, users: 0, target: { ...target }, pace: { ...pace }, socket: null, timer: null, attempt: 0, waitingOnline: null }
    entries.set(key, e)
    connect(e)
  }
  e.users++
  const entry = e
  let released = false
  return {
    stream: entry.stream,
    release: () => {
      if (released) return
      released = true
      entry.users--
      if (entry.users > 0) return
      stopWaiting(entry)
      detach(entry)
      if (entries.get(key) === entry) entries.delete(key)
    },
  }
}

// The live stream's pace from the settings: a logged-in user's general settings (when the workspace has
// read them already), else read once per page load; a guest reads the guest copy of the settings.
const intervalReads = new Map<string, Promise<MonitorIntervals | null>>()

export async function streamPace(guestMode: boolean, guest: string | null): Promise<{ interval: number; pinterval: number }> {
  if (!guestMode && generalSettings.value) return streamIntervals(generalSettings.value)
  const k = guestMode ? 'guest' : 'login'
  let p = intervalReads.get(k)
  if (!p) {
    p = monitorApi.intervals(guestMode, guest).catch(() => {
      intervalReads.delete(k)
      return null
    })
    intervalReads.set(k, p)
  }
  return streamIntervals(await p)
}
