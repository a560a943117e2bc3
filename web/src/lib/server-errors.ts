// A server's own error text as the page shows it: a Chinese sentence first (what it means, when that is
// clear), then what the server said. Texts already in Chinese are the program's own and stay as they are.
const CJK = /[\u3400-\u9fff]/
const NO_RIGHTS = /permission denied|are you root|must be (run as )?root|operation not permitted|only root|requires? root|superuser|not in the sudoers|access denied/i
const NO_COMMAND = /command not found|: not found$|no such file or directory/im

export function explainServerError(text: string, user: string): string {
  const t = text.trim()
  if (!t || CJK.test(t)) return t
  if (NO_RIGHTS.test(t)) return `需要 root 权限：登录用户 ${user || '（未知）'} 无权执行此操作。服务器返回：${t}`
  if (NO_COMMAND.test(t)) return `服务器上缺少所需的命令或文件。服务器返回：${t}`
  return `服务器返回错误：${t}`
}

// Whether a user name as `ps` shows it is `login`: ps cuts names longer than its column to their first
// characters and a "+" ("hostdeck-test" → "hostdec+").
export function sameUser(shown: string, login: string): boolean {
  if (shown === login) return true
  return shown.endsWith('+') && shown.length > 1 && login.length >= shown.length && login.startsWith(shown.slice(0, -1))
}
