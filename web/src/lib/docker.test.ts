import { describe, expect, it } from 'vitest'
import type { CreateContainerRequest } from '../api/docker'
import {
  containerProblem,
  containerRequest,
  emptyContainerForm,
  imageName,
  logTail,
  mirrorList,
  networkProblem,
  quoted,
  shortTime,
  validEnv,
  validHostIP,
  validImageRef,
  validName,
  validRestartPolicy,
  validSubnet,
  validVolume,
} from './docker'
import { layersDone, newPullProgress, pullSummary, takePullLine } from './docker-pull'

const base: CreateContainerRequest = { name: '', image: 'nginx:latest', ports: [], envs: [], volumes: [], restart: '' }
const port = (host: number, container: number, proto = '', host_ip = '') => ({ host, container, proto, host_ip })

describe('the server rules', () => {
  it.each([
    [validName, 'web-1.a_b', true],
    [validName, '', false],
    [validName, '-web', false],
    [validName, 'a'.repeat(128), true],
    [validName, 'a'.repeat(129), false],
    [validName, 'we b', false],
    [validImageRef, '127.0.0.1:5000/hostdeck/pulled:1', true],
    [validImageRef, 'nginx@sha256:abc', true],
    [validImageRef, 'a'.repeat(257), false],
    [validImageRef, 'nginx latest', false],
    [validImageRef, "nginx'", false],
    [validRestartPolicy, '', true],
    [validRestartPolicy, 'on-failure:3', true],
    [validRestartPolicy, 'on-failure:99999', true],
    [validRestartPolicy, 'on-failure:123456', false],
    [validRestartPolicy, 'sometimes', false],
    [validSubnet, '', true],
    [validSubnet, '10.0.0.0/8', true],
    [validSubnet, '10.0.0.0/33', false],
    [validSubnet, '300.0.0.0/8', false],
    [validSubnet, '10.0.0.0', false],
    [validHostIP, '', true],
    [validHostIP, '127.0.0.1', true],
    [validHostIP, '127.0.1', false],
    [validHostIP, '127.0.0.256', false],
    [validHostIP, '1.2.3.4.5', false],
  ] as const)('%o(%j) → %j', (rule, value, ok) => {
    expect((rule as (s: string) => boolean)(value)).toBe(ok)
  })

  it('takes environment entries up to 4097 bytes without quote or line break, named as a variable', () => {
    expect(validEnv('A=1')).toBe(true)
    expect(validEnv('_x=')).toBe(true)
    expect(validEnv('A=' + 'x'.repeat(4095))).toBe(true)
    expect(validEnv('A=' + 'x'.repeat(4096))).toBe(false)
    // Bytes, not characters: 1365 three-byte characters make 4095 + 2 bytes.
    expect(validEnv('A=' + '时'.repeat(1365))).toBe(true)
    expect(validEnv('A=' + '时'.repeat(1366))).toBe(false)
    for (const bad of ["A=it's", 'A=a\nb', 'A=a\rb', '1A=x', 'A', '=x', 'A-B=x']) expect(validEnv(bad), bad).toBe(false)
  })

  it('refuses volumes with an empty side or a quote, CR, LF or tab in either path', () => {
    expect(validVolume({ host: '/srv/data', container: '/data', readonly: true })).toBe(true)
    for (const [host, container] of [['', '/d'], ['/s', ''], ['/s\t', '/d'], ['/s', "/d'"], ['/s', '/d\n']])
      expect(validVolume({ host, container, readonly: false })).toBe(false)
  })

  it('names the first failing rule of a container in the server order', () => {
    expect(containerProblem({ ...base, name: 'web', ports: [port(8080, 80, '', '127.0.0.1')], envs: ['A=1'], restart: 'always' })).toBe('')
    // Image before name before restart before ports before envs before volumes.
    expect(containerProblem({ ...base, image: '', name: '-x', restart: 'bad' })).toBe('无效的镜像名')
    expect(containerProblem({ ...base, name: '-x', restart: 'bad' })).toBe('无效的容器名')
    expect(containerProblem({ ...base, restart: 'bad', ports: [port(0, 80)] })).toBe('无效的重启策略')
    expect(containerProblem({ ...base, ports: [port(0, 80)], envs: ['1=x'] })).toBe('无效的端口映射')
    expect(containerProblem({ ...base, envs: ['A=1', "B=it's\t"], volumes: [{ host: '', container: '', readonly: false }] })).toBe(
      '无效的环境变量: "B=it\'s\\t"',
    )
    expect(containerProblem({ ...base, volumes: [{ host: '/a', container: '', readonly: false }] })).toBe('无效的目录挂载')
  })

  it.each([
    [port(65536, 80), false],
    [port(80, 0), false],
    [port(80, 80, 'sctp'), false],
    [port(80, 80, 'udp', '10.0.0'), false],
    [port(80, 80, 'udp', '10.0.0.256'), false],
    [port(1, 65535, 'tcp', '0.0.0.0'), true],
  ])('port %j passes: %j', (p, ok) => {
    expect(containerProblem({ ...base, ports: [p] }) === '').toBe(ok)
  })

  it('checks networks: name, one of the drivers, a subnet', () => {
    expect(networkProblem({ name: 'backend', driver: '', subnet: '' })).toBe('')
    expect(networkProblem({ name: 'backend', driver: 'macvlan', subnet: '172.30.0.0/16' })).toBe('')
    for (const bad of [
      { name: 'backend', driver: 'ipvlan', subnet: '' },
      { name: '', driver: 'bridge', subnet: '' },
      { name: 'backend', driver: 'bridge', subnet: '172.30.0.0/40' },
    ])
      expect(networkProblem(bad), JSON.stringify(bad)).toBe('无效的网络参数')
  })

  it('quotes as the server prints %q', () => {
    expect(quoted('a"b\\c')).toBe('"a\\"b\\\\c"')
    expect(quoted('x\x01\x7f\x07\v时')).toBe('"x\\x01\\x7f\\a\\v时"')
  })
})

describe('the create form', () => {
  it('drops blank rows, trims, and spells the restart count', () => {
    const f = emptyContainerForm()
    f.name = ' web '
    f.image = ' busybox '
    f.ports = [
      { host: 8080, container: 80, proto: '', hostIp: ' 127.0.0.1 ' },
      { host: null, container: null, proto: 'udp', hostIp: '' },
      { host: null, container: 53, proto: 'udp', hostIp: '' },
    ]
    f.envs = ['A=1', '  ', 'B=2']
    f.volumes = [
      { host: ' /srv ', container: '/data', readonly: true },
      { host: '', container: ' ', readonly: false },
    ]
    f.restart = 'on-failure'
    f.retries = 3
    const req = containerRequest(f)
    expect(req).toEqual({
      name: 'web',
      image: 'busybox',
      ports: [port(8080, 80, '', '127.0.0.1'), port(0, 53, 'udp')],
      envs: ['A=1', 'B=2'],
      volumes: [{ host: '/srv', container: '/data', readonly: true }],
      restart: 'on-failure:3',
    })
    // The half-filled port row is refused rather than dropped.
    expect(containerProblem(req)).toBe('无效的端口映射')
    expect(containerRequest({ ...f, retries: null }).restart).toBe('on-failure')
  })
})

describe('mirrors', () => {
  it('trims, drops blank lines and repeats, and names the first refused address', () => {
    expect(mirrorList(' https://a.example \n\nhttps://a.example\nhttp://b.example:5000/x\n')).toEqual({
      ok: true,
      mirrors: ['https://a.example', 'http://b.example:5000/x'],
    })
    expect(mirrorList('')).toEqual({ ok: true, mirrors: [] })
    expect(mirrorList('https://ok.example\nftp://x.example\nnot a url')).toEqual({ ok: false, error: '无效的加速地址: "ftp://x.example"' })
    for (const bad of ['https://a b', 'https://a"b', 'https://a<b', 'https://', 'https://' + 'a'.repeat(505)])
      expect(mirrorList(bad).ok, bad).toBe(false)
    // Only ASCII white space is refused, as the server's pattern reads it.
    expect(mirrorList('https://a\u00a0b').ok).toBe(true)
  })
})

describe('how values read', () => {
  it('reads log tails, times and image names', () => {
    expect([1, 200, 10000].map(logTail)).toEqual([1, 200, 10000])
    expect([0, 10001, 1.5, null].map(logTail)).toEqual([null, null, null, null])
    expect(shortTime('2024-05-01 10:20:30 +0000 UTC')).toBe('2024-05-01 10:20:30')
    expect(shortTime('3 days ago')).toBe('3 days ago')
    expect(imageName({ repository: 'busybox', tag: '1', id: 'abc' })).toBe('busybox:1')
    expect(imageName({ repository: '<none>', tag: '<none>', id: 'sha256:0123456789abcdef0123' })).toBe('0123456789ab')
  })
})

describe('pull progress', () => {
  const run = (lines: string[]) => {
    const p = newPullProgress()
    for (const l of lines) takePullLine(p, l)
    return p
  }

  it('follows each layer to done, counting layers that already existed', () => {
    const p = run([
      '1: Pulling from hostdeck/pulled',
      'aaaaaaaaaaaa: Already exists',
      'bbbbbbbbbbbb: Pulling fs layer',
      'cccccccccccc: Pulling fs layer',
      'cccccccccccc: Waiting',
      'bbbbbbbbbbbb: Downloading  1.1MB/2.2MB',
    ])
    expect(pullSummary(p)).toBe('层 1/3 完成（1 层已存在），1 层下载中')
    for (const l of [
      'bbbbbbbbbbbb: Verifying Checksum',
      'bbbbbbbbbbbb: Download complete',
      // A late progress line does not move a layer back.
      'bbbbbbbbbbbb: Downloading  2.2MB/2.2MB',
      'bbbbbbbbbbbb: Extracting  32.77kB/2.2MB',
      'bbbbbbbbbbbb: Pull complete',
      'cccccccccccc: Pull complete',
      'Digest: sha256:' + 'e'.repeat(64),
      'Status: Downloaded newer image for 127.0.0.1:5000/hostdeck/pulled:1',
    ])
      takePullLine(p, l)
    expect(p.layers.map((l) => [l.id[0], l.stage])).toEqual([
      ['a', 'done'],
      ['b', 'done'],
      ['c', 'done'],
    ])
    expect(layersDone(p)).toBe(3)
    expect(p.digest).toBe('sha256:' + 'e'.repeat(64))
    expect(p.status).toBe('Downloaded newer image for 127.0.0.1:5000/hostdeck/pulled:1')
    expect(pullSummary(p)).toBe('层 3/3 完成（1 层已存在）')
  })

  it('ignores lines that are not about a layer', () => {
    const p = run(['Error response from daemon: manifest unknown', 'deadbeef: Pull complete', 'abcdefabcdef: something new'])
    expect(p.layers).toEqual([])
    expect(pullSummary(p)).toBe('等待输出…')
    expect(pullSummary(run(['Status: Image is up to date for busybox:1']))).toBe('Image is up to date for busybox:1')
  })
})
