import { describe, expect, it } from 'vitest'
import {
  attachmentName,
  browserPrefs,
  defaultBackupName,
  passphraseProblem,
  readBackupFile,
  readEncryptedBackup,
} from './backup-file'

describe('backup file check', () => {
  it('reads a version 1 document with a data object, also with a byte order mark', () => {
    const data = { groups: null, servers: [{ name: 'web', password: 'p' }], settings: {} }
    const text = JSON.stringify({ version: 1, exported_at: '2024-01-01T00:00:00+08:00', data, browser_prefs: {} }, null, 2)
    expect(readBackupFile(text)).toEqual({ version: 1, data })
    expect(readBackupFile('\uFEFF' + text)).toEqual({ version: 1, data })
  })

  it.each([
    ['not JSON', '{"version": 1, "data": {'],
    ['another version', '{"version": 2, "data": {}}'],
    ['the version as text', '{"version": "1", "data": {}}'],
    ['no data', '{"version": 1}'],
    ['data a list', '{"version": 1, "data": []}'],
    ['data null', '{"version": 1, "data": null}'],
    ['a list', '[{"version": 1, "data": {}}]'],
    ['empty', ''],
  ])('refuses %s', (_, text) => {
    expect(readBackupFile(text)).toBeNull()
  })
})

describe('encrypted backup files', () => {
  const sealed = { ciphertext: 'AAAA', encryption: { kdf: 'scrypt' }, format: 'hostdeck-encrypted-backup', version: 1 }

  it('recognises a sealed file, which is not a plain backup', () => {
    expect(readEncryptedBackup(JSON.stringify(sealed, null, 2))).toEqual(sealed)
    expect(readBackupFile(JSON.stringify(sealed))).toBeNull()
  })

  it.each([
    ['a plain backup', '{"version": 1, "data": {}}'],
    ['another format', JSON.stringify({ ...sealed, format: 'other' })],
    ['no ciphertext', JSON.stringify({ ...sealed, ciphertext: 5 })],
    ['not JSON', '{'],
  ])('does not take %s for one', (_, text) => {
    expect(readEncryptedBackup(text)).toBeNull()
  })

  it.each([
    ['1234567', '1234567', '备份密码至少 8 位'],
    ['12345678', '12345679', '两次输入的备份密码不一致'],
    ['长长的备份密码也可以', '长长的备份密码也可以', ''],
  ])('checks the passphrase %s', (p, c, want) => {
    expect(passphraseProblem(p, c)).toBe(want)
  })
})

describe('export', () => {
  it('carries only the appearance preferences that are set, as stored', () => {
    const store: Record<string, string> = {
      theme: 'light',
      terminal_prefs: '{"version":3,"fontSize":16}',
      ai_mode: 'chat',
      sidebar_collapsed: '1',
    }
    expect(browserPrefs((k) => store[k] ?? null)).toEqual({ theme: 'light', terminal_prefs: '{"version":3,"fontSize":16}' })
  })

  it('names the file from the answer, else from the local time', () => {
    expect(
      attachmentName(`attachment; filename*=UTF-8''hostdeck-backup-20240102-030405.json; filename="hostdeck-backup-20240102-030405.json"`),
    ).toBe('hostdeck-backup-20240102-030405.json')
    expect(attachmentName(`attachment; filename*=UTF-8''%E5%A4%87%E4%BB%BD.json; filename="x.json"`)).toBe('备份.json')
    expect(attachmentName('attachment; filename="plain.json"')).toBe('plain.json')
    expect(attachmentName('attachment; filename=bare.json')).toBe('bare.json')
    expect(attachmentName(`attachment; filename*=UTF-8''%E5%ZZ; filename="fallback.json"`)).toBe('fallback.json')
    expect(attachmentName('attachment')).toBeNull()
    expect(attachmentName(null)).toBeNull()
    expect(defaultBackupName(new Date(2024, 0, 2, 3, 4, 5))).toBe('hostdeck-backup-20240102-030405.json')
  })
})
