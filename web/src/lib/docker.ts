// The pure pieces of the Docker tab: the checks a container, a network or a mirror list passes before it is
// sent (the server makes the same ones, in the same order, and answers with the same words), the create form
// read into a request, and how listed values read.
import type { Container, CreateContainerRequest, CreateNetworkRequest, PortMapping, VolumeMount } from '../api/docker'
import { utf8Length } from './admin-cron'

// ---- the server's rules

const NAME = /^[a-zA-Z0-9][a-zA-Z0-9_.-]*$/
const IMAGE_REF = /^[A-Za-z0-9][A-Za-z0-9._/:@-]*$/
const ENV = /^[A-Za-z_][A-Za-z0-9_]*=[^\r\n']*$/
const RESTART = /^(no|always|unless-stopped|on-failure(:[0-9]{1,5})?)$/
const SUBNET = /^([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\/([0-9]{1,2})$/
// White space here is the ASCII kind only, as the server's pattern reads it.
const MIRROR = /^https?:\/\/[^\t\n\f\r \x00-\x1f'"<>]+$/

export const NETWORK_DRIVERS = ['bridge', 'host', 'none', 'macvlan', 'overlay'] as const
export const RESTART_POLICIES = ['no', 'always', 'unless-stopped', 'on-failure'] as const

// Container or network name.
export function validName(s: string): boolean {
  return s.length >= 1 && s.length <= 128 && NAME.test(s)
}

export function validImageRef(s: string): boolean {
  return s.length >= 1 && s.length <= 256 && IMAGE_REF.test(s)
}

// "KEY=value": the value without CR, LF or single quote, at most 4097 bytes in all.
export function validEnv(s: string): boolean {
  return utf8Length(s) <= 4097 && ENV.test(s)
}

export function validVolume(v: VolumeMount): boolean {
  const ok = (p: string) => p !== '' && !/['\r\n\t]/.test(p)
  return ok(v.host) && ok(v.container)
}

export function validRestartPolicy(s: string): boolean {
  return s === '' || RESTART.test(s)
}

const byte = (s: string) => Number(s) <= 255

export function validSubnet(s: string): boolean {
  if (s === '') return true
  const m = SUBNET.exec(s)
  return !!m && m.slice(1, 5).every(byte) && Number(m[5]) <= 32
}

export function validHostIP(s: string): boolean {
  if (s === '') return true
  const parts = s.split('.')
  return parts.length === 4 && parts.every((p) => /^[0-9]{1,3}$/.test(p) && byte(p))
}

const validPortNumber = (n: number) => Number.isInteger(n) && n >= 1 && n <= 65535

export function validPort(p: PortMapping): boolean {
  return (
    validPortNumber(p.host) &&
    validPortNumber(p.container) &&
    (p.proto === '' || p.proto === 'tcp' || p.proto === 'udp') &&
    validHostIP(p.host_ip)
  )
}

export function validMirrorURL(s: string): boolean {
  const n = utf8Length(s)
  return n >= 1 && n <= 512 && MIRROR.test(s)
}

// "%q" as the server prints it: double quotes, backslash escapes for quotes, backslashes and control
// characters.
export function quoted(s: string): string {
  const named: Record<string, string> = {
    '"': '\\"',
    '\\': '\\\\',
    '\n': '\\n',
    '\r': '\\r',
    '\t': '\\t',
    '\x07': '\\a',
    '\b': '\\b',
    '\f': '\\f',
    '\v': '\\v',
  }
  let out = '"'
  for (const ch of s) {
    const code = ch.codePointAt(0)!
    if (named[ch]) out += named[ch]
    else if (code < 0x20 || code === 0x7f) out += '\\x' + code.toString(16).padStart(2, '0')
    else out += ch
  }
  return out + '"'
}

// Why the server would refuse this container: the first failing rule in its order, in its words; '' when
// none fails.
export function containerProblem(req: CreateContainerRequest): string {
  if (!validImageRef(req.image)) return '无效的镜像名'
  if (req.name !== '' && !validName(req.name)) return '无效的容器名'
  if (!validRestartPolicy(req.restart)) return '无效的重启策略'
  if (!req.ports.every(validPort)) return '无效的端口映射'
  const env = req.envs.find((e) => !validEnv(e))
  if (env !== undefined) return `无效的环境变量: ${quoted(env)}`
  if (!req.volumes.every(validVolume)) return '无效的目录挂载'
  return ''
}

export function networkProblem(req: CreateNetworkRequest): string {
  const driverOk = req.driver === '' || (NETWORK_DRIVERS as readonly string[]).includes(req.driver)
  return validName(req.name) && driverOk && validSubnet(req.subnet) ? '' : '无效的网络参数'
}

// ---- the create form

export interface PortRow {
  host: number | null
  container: number | null
  proto: '' | 'tcp' | 'udp'
  hostIp: string
}

export interface VolumeRow {
  host: string
  container: string
  readonly: boolean
}

export interface ContainerForm {
  name: string
  image: string
  ports: PortRow[]
  // Each "KEY=value".
  envs: string[]
  volumes: VolumeRow[]
  // One of RESTART_POLICIES or ''; with 'on-failure', `retries` (empty: no limit).
  restart: string
  retries: number | null
}

export function emptyContainerForm(): ContainerForm {
  return { name: '', image: '', ports: [], envs: [], volumes: [], restart: '', retries: null }
}

// The request the form stands for. Name, image and paths are trimmed; rows left wholly blank are dropped,
// so an extra empty row is not an error. A port field left empty becomes 0, which the rules refuse.
export function containerRequest(f: ContainerForm): CreateContainerRequest {
  const restart = f.restart === 'on-failure' && f.retries !== null ? `on-failure:${f.retries}` : f.restart
  return {
    name: f.name.trim(),
    image: f.image.trim(),
    ports: f.ports
      .filter((p) => p.host !== null || p.container !== null || p.hostIp.trim() !== '')
      .map((p) => ({ host: p.host ?? 0, container: p.container ?? 0, proto: p.proto, host_ip: p.hostIp.trim() })),
    envs: f.envs.filter((e) => e.trim() !== ''),
    volumes: f.volumes
      .filter((v) => v.host.trim() !== '' || v.container.trim() !== '')
      .map((v) => ({ host: v.host.trim(), container: v.container.trim(), readonly: v.readonly })),
    restart,
  }
}

// ---- mirrors

export type MirrorList = { ok: true; mirrors: string[] } | { ok: false; error: string }

// The mirror list typed one address a line: blank lines dropped, each line trimmed, repeats kept once in
// their first place; the first address the server would refuse is named in its words.
export function mirrorList(text: string): MirrorList {
  const mirrors: string[] = []
  for (const raw of text.split('\n')) {
    const line = raw.trim()
    if (line === '') continue
    if (!validMirrorURL(line)) return { ok: false, error: `无效的加速地址: ${quoted(line)}` }
    if (!mirrors.includes(line)) mirrors.push(line)
  }
  return { ok: true, mirrors }
}

// ---- logs

export const LOG_TAIL = { min: 1, max: 10000, def: 200 }
export const LOG_TAIL_MESSAGE = 'tail 必须在 1-10000 之间'

export function logTail(value: number | null | undefined): number | null {
  if (typeof value !== 'number' || !Number.isInteger(value)) return null
  return value >= LOG_TAIL.min && value <= LOG_TAIL.max ? value : null
}

// ---- how values read

export type StateKind = 'on' | 'bad' | 'off'

export const CONTAINER_STATE_LABEL: Record<string, string> = {
  running: '运行中',
  exited: '已停止',
  created: '已创建',
  paused: '已暂停',
  restarting: '重启中',
  dead: '异常',
  removing: '删除中',
}

export function containerStateKind(c: Pick<Container, 'state'>): StateKind {
  if (c.state === 'running') return 'on'
  if (c.state === 'dead' || c.state === 'restarting') return 'bad'
  return 'off'
}

// Docker's "2024-05-01 10:20:30 +0000 UTC" without its zone, which the column has no room for; other texts
// as they are.
export function shortTime(s: string): string {
  const m = /^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})\s/.exec(s)
  return m ? m[1] : s
}

// The short form Docker itself shows of a long ID.
export function shortId(id: string): string {
  const hex = id.startsWith('sha256:') ? id.slice(7) : id
  return hex.slice(0, 12)
}

// How an image is named to the user: repository:tag, or its ID when it has neither.
export function imageName(i: { repository: string; tag: string; id: string }): string {
  if (i.repository && i.repository !== '<none>') return i.tag && i.tag !== '<none>' ? `${i.repository}:${i.tag}` : i.repository
  return shortId(i.id)
}
