import { describe, expect, it } from 'vitest'
import type { KeyStatus, SshConfigHost } from '../api/ssh-config'
import { afterImport, defaultPicks, hostAddress, importSummary, jumpText, keyText, pickedAliases } from './ssh-import'

function host(alias: string, over: Partial<SshConfigHost> = {}): SshConfigHost {
  return {
    alias,
    host: alias + '.example.net',
    port: 22,
    username: 'ops',
    identity_file: '/root/.ssh/id_ed25519',
    key_status: 'ok',
    proxy_jump: '',
    notes: [],
    exists: false,
    importable: true,
    reason: '',
    ...over,
  }
}

const hosts = [
  host('web'),
  host('locked', { key_status: 'encrypted', importable: false, reason: '私钥受密码保护' }),
  host('db', { exists: true }),
  host('pw', { identity_file: '', key_status: 'none' }),
]

describe('picking hosts of a read file', () => {
  it('checks every importable host at first, existing ones included', () => {
    expect([...defaultPicks(hosts)]).toEqual(['web', 'db', 'pw'])
  })

  it('sends picked importable hosts in file order, never a refused one or one of another file', () => {
    const picked = new Set(['pw', 'locked', 'web', 'gone'])
    expect(pickedAliases(hosts, picked)).toEqual(['web', 'pw'])
    expect(pickedAliases(hosts, new Set())).toEqual([])
  })

  it('after an import marks the saved hosts existing and unpicks them; skipped ones stay picked', () => {
    const r = {
      imported: [
        { alias: 'web', id: 12, name: 'web' },
        { alias: 'bastion', id: 13, name: 'bastion' },
      ],
      skipped: [{ alias: 'db', reason: '同名服务器已存在' }],
    }
    const next = afterImport(hosts, new Set(['web', 'db', 'pw']), r)
    expect([...next.picked]).toEqual(['db', 'pw'])
    expect(next.hosts.map((h) => h.exists)).toEqual([true, false, true, false])
    expect(hosts[0].exists).toBe(false)
  })
})

describe('how a host reads', () => {
  it.each<[KeyStatus, string, string]>([
    ['ok', '/root/.ssh/id_ed25519', 'id_ed25519 · 私钥'],
    ['none', '', '无私钥（导入后填写密码）'],
    ['encrypted', '/home/a/.ssh/id_rsa', 'id_rsa · 私钥受密码保护，已跳过'],
    ['missing', 'C:\\Users\\a\\.ssh\\work', 'work · 私钥文件不存在'],
    ['invalid', '/root/.ssh/broken', 'broken · 私钥无法读取'],
    ['invalid', '', '私钥无法读取'],
  ])('key %s of "%s" reads "%s"', (key_status, identity_file, text) => {
    expect(keyText({ key_status, identity_file })).toBe(text)
  })

  it('shows the address with the user when there is one, and the jump as written', () => {
    expect(hostAddress({ username: 'ops', host: '203.0.113.10', port: 2222 })).toBe('ops@203.0.113.10:2222')
    expect(hostAddress({ username: '', host: 'h', port: 22 })).toBe('h:22')
    expect(jumpText({ proxy_jump: 'bastion' })).toBe('经 bastion')
    expect(jumpText({ proxy_jump: '' })).toBe('')
  })
})

describe('import result', () => {
  it('counts the saved servers, names renamed ones with their alias, and keeps the skipped reasons', () => {
    const s = importSummary({
      imported: [
        { alias: 'web', id: 1, name: 'web' },
        { alias: 'db', id: 2, name: 'db-2' },
      ],
      skipped: [{ alias: 'locked', reason: '私钥受密码保护' }],
    })
    expect(s).toEqual({ title: '已导入 2 台', names: ['web', 'db → db-2'], skipped: [{ alias: 'locked', reason: '私钥受密码保护' }] })
    expect(importSummary({ imported: [], skipped: [] }).title).toBe('已导入 0 台')
  })
})
