import { describe, expect, it } from 'vitest'
import { explainServerError, sameUser } from './server-errors'

describe('server error texts', () => {
  it.each([
    [
      'E: Could not open lock file /var/lib/dpkg/lock-frontend - open (13: Permission denied)\nE: Unable to acquire the dpkg frontend lock, are you root?',
      '需要 root 权限：登录用户 deploy 无权执行此操作。服务器返回：E: Could not open lock file',
    ],
    ['iftop: command not found', '服务器上缺少所需的命令或文件。服务器返回：iftop: command not found'],
    ['Failed to connect to bus', '服务器返回错误：Failed to connect to bus'],
    ['无法连接服务器: 验证失败', '无法连接服务器: 验证失败'],
    ['Docker 安装失败: E: Unable to locate package', 'Docker 安装失败: E: Unable to locate package'],
    ['', ''],
  ])('%j', (text, expected) => {
    expect(explainServerError(text, 'deploy').startsWith(expected)).toBe(true)
  })
})

describe('user names as ps shows them', () => {
  it.each([
    ['deploy', 'deploy', true],
    ['hostdec+', 'hostdeck-test', true],
    ['hostdec+', 'hostdec', false],
    ['root', 'deploy', false],
    ['+', 'x', false],
    ['deploy+', 'deployer', true],
  ])('%s is %s: %s', (shown, login, same) => {
    expect(sameUser(shown, login)).toBe(same)
  })
})
