// The login card's checks, in the order the user meets them.

export const USER_NAME_RULE = /^[A-Za-z0-9_]{3,24}$/

export function checkLogin(account: string, password: string): string {
  return !account.trim() || !password ? '账号和密码都要填' : ''
}

export interface RegisterFields {
  name: string
  password: string
  confirm: string
  answer: string
}

/** The first problem with a registration form, or "" when it may be sent. */
export function checkRegister(f: RegisterFields): string {
  const name = f.name.trim()
  if (!name) return '请填用户名'
  if (!USER_NAME_RULE.test(name)) return '用户名只能用字母、数字、下划线，3-24 位（不支持中文）'
  if (Array.from(f.password).length < 6) return '密码至少 6 位'
  if (f.password !== f.confirm) return '两次输入的密码不一样'
  if (!f.answer.trim()) return '请填验证码答案'
  return ''
}
