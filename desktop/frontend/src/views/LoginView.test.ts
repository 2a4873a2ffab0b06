// @vitest-environment happy-dom
import { mount, flushPromises } from '@vue/test-utils'
import { beforeEach, describe, expect, it } from 'vitest'
import LoginView from './LoginView.vue'
import { memoryStorage, useStorage } from '../storage'
import { auth, resetAuth } from '../stores/auth'
import { ui } from '../stores/ui'
import { installFakeBridge, type Answer } from '../testing/fakeBridge'

const SETTINGS = { downloadDir: '', concurrency: 10, autoRetry: true, autoSave: true, notifyOnDone: true, pageSize: 60, theme: 'dark', accent: 'teal', configUnreadable: false }

beforeEach(() => {
  useStorage(memoryStorage())
  resetAuth(false)
  ui.toast = null
})

async function open(answers: Record<string, Answer>) {
  const fake = installFakeBridge({ GetSettings: SETTINGS, ...answers })
  const w = mount(LoginView, { attachTo: document.body })
  await flushPromises()
  return { w, fake }
}

describe('login view', () => {
  it.each([
    ['closed', false],
    ['failing', () => { throw new Error('x') }],
  ])('with registration %s offers only the login form', async (_, answer) => {
    const { w } = await open({ RegisterOpen: answer })
    expect(w.find('[data-testid=login-tabs]').exists()).toBe(false)
    expect(w.find('[data-testid=login-account]').exists()).toBe(true)
    w.unmount()
  })

  it('a wrong password shows the gateway text as text and empties the password', async () => {
    const hostile = '账号或密码错误 <img src=x onerror="window.pwned=1">'
    const { w, fake } = await open({ RegisterOpen: false, Login: () => { throw new Error(hostile) } })
    await w.find('[data-testid=login-account]').setValue('  amy@example.com ')
    await w.find('[data-testid=login-password]').setValue('hunter22')
    await w.find('form').trigger('submit')
    await flushPromises()
    expect(fake.argsOf('Login')).toEqual([['amy@example.com', 'hunter22']])
    const err = w.find('[data-testid=login-error]')
    expect(err.text()).toBe(hostile)
    expect(err.find('img').exists()).toBe(false)
    expect((w.find('[data-testid=login-password]').element as HTMLInputElement).value).toBe('')
    expect((w.find('[data-testid=login-account]').element as HTMLInputElement).value).toBe('  amy@example.com ')
    expect(auth.authed).toBe(false)
    w.unmount()
  })

  it('refuses blank fields before calling the program', async () => {
    const { w, fake } = await open({ RegisterOpen: false, Login: null })
    await w.find('[data-testid=login-account]').setValue('   ')
    await w.find('[data-testid=login-password]').setValue('x')
    await w.find('form').trigger('submit')
    expect(w.find('[data-testid=login-error]').text()).toBe('账号和密码都要填')
    expect(fake.argsOf('Login')).toEqual([])
    w.unmount()
  })

  it('signs in and adopts the session', async () => {
    const { w } = await open({ RegisterOpen: false, Login: { user: { name: 'amy' }, credits: 40 } })
    await w.find('[data-testid=login-account]').setValue('amy')
    await w.find('[data-testid=login-password]').setValue('secret1')
    await w.find('form').trigger('submit')
    await flushPromises()
    expect(auth).toMatchObject({ authed: true, credits: 40 })
    expect(ui.toast).toMatchObject({ message: '已登录', kind: 'ok' })
    w.unmount()
  })

  it('a failed registration shows the message, fetches a new question and empties the passwords', async () => {
    let n = 0
    const { w, fake } = await open({
      RegisterOpen: true,
      Captcha: () => ({ id: `c${++n}`, question: `${n} + 1 = ?` }),
      Register: () => { throw new Error('验证码答案不对') },
    })
    await w.findAll('[data-testid=login-tabs] button')[1]!.trigger('click')
    await flushPromises()
    expect(w.find('[data-testid=captcha-question]').text()).toBe('1 + 1 = ?')
    await w.find('[data-testid=register-name]').setValue(' new_user ')
    await w.find('[data-testid=register-password]').setValue('secret1')
    await w.find('[data-testid=register-confirm]').setValue('secret1')
    await w.find('[data-testid=captcha-answer]').setValue(' 3 ')
    await w.find('form').trigger('submit')
    await flushPromises()
    expect(fake.argsOf('Register')).toEqual([['new_user', 'secret1', 'c1', '3']])
    expect(w.find('[data-testid=login-error]').text()).toBe('验证码答案不对')
    expect(w.find('[data-testid=captcha-question]').text()).toBe('2 + 1 = ?')
    for (const id of ['register-password', 'register-confirm', 'captcha-answer']) {
      expect((w.find(`[data-testid=${id}]`).element as HTMLInputElement).value).toBe('')
    }
    expect((w.find('[data-testid=register-name]').element as HTMLInputElement).value).toBe(' new_user ')
    w.unmount()
  })

  it('a captcha that cannot be fetched says so', async () => {
    const { w } = await open({ RegisterOpen: true, Captcha: () => { throw new Error('') } })
    await w.findAll('[data-testid=login-tabs] button')[1]!.trigger('click')
    await flushPromises()
    expect(w.find('[data-testid=login-error]').text()).toBe('验证码取不到，检查一下网络')
    expect(w.find('[data-testid=captcha-question]').text()).toBe('取题中…')
    w.unmount()
  })
})
