import { describe, expect, it } from 'vitest'
import { checkLogin, checkRegister } from './login'

const ok = { name: 'a_b_c', password: '123456', confirm: '123456', answer: '7' }

describe('login checks', () => {
  it.each([
    ['', 'x', '账号和密码都要填'],
    ['   ', 'x', '账号和密码都要填'],
    ['me@example.com', '', '账号和密码都要填'],
    ['  me  ', ' ', ''],
  ])('account %j password %j', (a, p, want) => expect(checkLogin(a, p)).toBe(want))
})

describe('registration checks, first failure wins', () => {
  const RULE = '用户名只能用字母、数字、下划线，3-24 位（不支持中文）'
  it.each([
    ['valid', {}, ''],
    ['blank name', { name: '  ' }, '请填用户名'],
    ['two letters', { name: 'ab' }, RULE],
    ['a hyphen', { name: 'a-b' }, RULE],
    ['25 characters', { name: 'a'.repeat(25) }, RULE],
    ['24 characters', { name: 'a'.repeat(24) }, ''],
    ['Chinese', { name: '用户名字' }, RULE],
    ['spaces around a good name', { name: '  abc  ' }, ''],
    ['5-character password before the empty answer', { password: '12345', confirm: '12345', answer: '' }, '密码至少 6 位'],
    ['confirmation differs', { confirm: '1234567' }, '两次输入的密码不一样'],
    ['blank answer last', { answer: ' ' }, '请填验证码答案'],
  ])('%s', (_, change, want) => expect(checkRegister({ ...ok, ...change })).toBe(want))
})
