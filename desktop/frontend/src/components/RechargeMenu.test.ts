// @vitest-environment happy-dom
import { flushPromises, mount } from '@vue/test-utils'
import { beforeEach, describe, expect, it } from 'vitest'
import RechargeMenu from './RechargeMenu.vue'
import { memoryStorage, useStorage } from '../storage'
import { auth } from '../stores/auth'
import { ui } from '../stores/ui'
import { installFakeBridge, type Answer } from '../testing/fakeBridge'

beforeEach(() => {
  useStorage(memoryStorage())
  ui.toast = null
  auth.credits = 500
  document.body.innerHTML = ''
})

const entry = (i: number) => ({ type: 'redeem', title: `兑换码 C${i}`, amount: 10 * i, balance_after: 500, created_at: 0 })

/** A gateway's credit history of `count` entries, newest first, paged like the real one. */
function history(count: number) {
  return (page: unknown, size: unknown) => {
    const p = Number(page)
    const s = Number(size)
    const all = Array.from({ length: count }, (_, i) => entry(count - i))
    return { items: all.slice((p - 1) * s, p * s), total: count, page: p }
  }
}

/** A call that waits until the test settles it. */
function deferred() {
  const waiting: { resolve: (v: unknown) => void; reject: (e: Error) => void; args: unknown[] }[] = []
  const answer = (...args: unknown[]) => new Promise((resolve, reject) => waiting.push({ resolve, reject, args }))
  return { answer, waiting }
}

async function open(answers: Record<string, Answer>) {
  const fake = installFakeBridge({ ShopURL: '', CreditLogs: history(0), ...answers })
  const w = mount(RechargeMenu, { attachTo: document.body })
  await flushPromises()
  return { w, fake }
}

const rowTexts = (w: ReturnType<typeof mount>) =>
  w.findAll('[data-testid=history-row]').map((r) => r.findAll('span').map((s) => s.text()))

describe('recharge panel', () => {
  it('shows the balance grouped, and the shop button only with a shop address', async () => {
    auth.credits = 12345.5
    const { w } = await open({ ShopURL: 'https://gw.example/shop' })
    expect(w.find('[data-testid=recharge-balance]').text()).toBe('余额 12,345.5')
    expect(w.find('[data-testid=recharge-shop]').text()).toBe('购买兑换码')
    w.unmount()
    for (const shop of ['', '  ', () => { throw new Error('连不上服务器') }]) {
      const { w: again } = await open({ ShopURL: shop })
      expect(again.find('[data-testid=recharge-shop]').exists()).toBe(false)
      expect(ui.toast).toBeNull()
      again.unmount()
    }
  })

  it('opens the shop and the site only through the program, with the fallback texts', async () => {
    const { w, fake } = await open({
      ShopURL: 'https://gw.example/shop',
      OpenShop: () => { throw new Error('') },
      OpenBilling: () => { throw new Error('还没有设置服务器地址') },
    })
    await w.find('[data-testid=recharge-shop]').trigger('click')
    await flushPromises()
    expect(ui.toast).toMatchObject({ kind: 'warn', message: '打不开购买页' })
    await w.find('[data-testid=recharge-billing]').trigger('click')
    await flushPromises()
    expect(ui.toast).toMatchObject({ kind: 'warn', message: '还没有设置服务器地址' })
    fake.answers.OpenBilling = () => { throw new Error(' ') }
    await w.find('[data-testid=recharge-billing]').trigger('click')
    await flushPromises()
    expect(ui.toast).toMatchObject({ kind: 'warn', message: '打不开网站' })
    expect(fake.calls.map((c) => c.method).filter((m) => m.startsWith('Open'))).toEqual(['OpenShop', 'OpenBilling', 'OpenBilling'])
    // nothing here opens an address by itself
    expect(w.find('a[href]').exists()).toBe(false)
    w.unmount()
  })

  it('an empty code warns without a call; the button waits for a code', async () => {
    const { w, fake } = await open({ RedeemCDK: { amount: 100, credits: 600 } })
    const button = w.find('[data-testid=redeem-submit]')
    expect(button.attributes('disabled')).toBeDefined()
    await w.find('[data-testid=redeem-code]').setValue('   ')
    expect(button.attributes('disabled')).toBeDefined()
    await w.find('[data-testid=redeem-code]').trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(ui.toast).toMatchObject({ kind: 'warn', message: '请先填兑换码' })
    expect(fake.argsOf('RedeemCDK')).toEqual([])
    w.unmount()
  })

  it('redeems the trimmed code: balance, empty field, toast, history back at page 1', async () => {
    const logs = history(11)
    const { w, fake } = await open({ RedeemCDK: { amount: 100, credits: 600 }, CreditLogs: logs })
    await w.find('[data-testid=pager-next]').trigger('click')
    await flushPromises()
    expect(w.find('[data-testid=pager-count]').text()).toBe('2 / 3')
    await w.find('[data-testid=redeem-code]').setValue('  LUMORA-DEMO-100 ')
    await w.find('[data-testid=redeem-submit]').trigger('click')
    await flushPromises()
    expect(fake.argsOf('RedeemCDK')).toEqual([['LUMORA-DEMO-100']])
    expect(auth.credits).toBe(600)
    expect(w.find('[data-testid=recharge-balance]').text()).toBe('余额 600')
    expect((w.find('[data-testid=redeem-code]').element as HTMLInputElement).value).toBe('')
    expect(ui.toast).toMatchObject({ kind: 'ok', message: '兑换成功，+100 积分' })
    expect(fake.argsOf('CreditLogs')).toEqual([[1, 5], [2, 5], [1, 5]])
    expect(w.find('[data-testid=pager-count]').text()).toBe('1 / 3')
    w.unmount()
  })

  it('an answer without the balance asks for it; a missing amount shows +0', async () => {
    const { w, fake } = await open({ RedeemCDK: {}, Balance: 777 })
    await w.find('[data-testid=redeem-code]').setValue('X')
    await w.find('[data-testid=redeem-code]').trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(fake.argsOf('Balance')).toEqual([[]])
    expect(auth.credits).toBe(777)
    expect(ui.toast).toMatchObject({ kind: 'ok', message: '兑换成功，+0 积分' })
    w.unmount()
  })

  it('a refused code keeps the field and shows the gateway text, or the fallback', async () => {
    const { w, fake } = await open({ RedeemCDK: () => { throw new Error('兑换码已被使用') } })
    await w.find('[data-testid=redeem-code]').setValue('USED-1')
    await w.find('[data-testid=redeem-submit]').trigger('click')
    await flushPromises()
    expect(ui.toast).toMatchObject({ kind: 'warn', message: '兑换码已被使用' })
    expect((w.find('[data-testid=redeem-code]').element as HTMLInputElement).value).toBe('USED-1')
    expect(auth.credits).toBe(500)
    fake.answers.RedeemCDK = () => { throw new Error('') }
    await w.find('[data-testid=redeem-submit]').trigger('click')
    await flushPromises()
    expect(ui.toast).toMatchObject({ kind: 'warn', message: '兑换失败' })
    // a failed redeem does not reload the history
    expect(fake.argsOf('CreditLogs')).toEqual([[1, 5]])
    w.unmount()
  })

  it('one redeem at a time', async () => {
    const slow = deferred()
    const { w, fake } = await open({ RedeemCDK: slow.answer })
    await w.find('[data-testid=redeem-code]').setValue('A')
    await w.find('[data-testid=redeem-submit]').trigger('click')
    await w.find('[data-testid=redeem-code]').trigger('keydown', { key: 'Enter' })
    expect(w.find('[data-testid=redeem-submit]').attributes('disabled')).toBeDefined()
    expect(fake.argsOf('RedeemCDK')).toEqual([['A']])
    slow.waiting[0]!.resolve({ amount: 1, credits: 501 })
    await flushPromises()
    await w.find('[data-testid=redeem-code]').setValue('B')
    expect(w.find('[data-testid=redeem-submit]').attributes('disabled')).toBeUndefined()
    w.unmount()
  })
})

describe('credit history', () => {
  it('shows labels, local times and signed amounts; no pager for 5 or fewer', async () => {
    const at = new Date(2025, 6, 31, 9, 5).getTime() / 1000
    const { w } = await open({
      CreditLogs: {
        items: [
          { type: 'cdk', title: '', amount: 1000, created_at: at },
          { type: 'gift', title: '', amount: 12.5, created_at: 0 },
          { type: 'adjust', title: '', amount: -20, created_at: at },
          { type: 'promo', title: '<img src=x onerror="window.__pwned=1">活动', amount: 5, created_at: at },
        ],
        total: 4,
        page: 1,
      },
    })
    expect(rowTexts(w)).toEqual([
      ['兑换码', '2025-07-31 09:05', '+1,000'],
      ['积分入账', '', '+12.5'],
      ['后台调整', '2025-07-31 09:05', '-20'],
      ['<img src=x onerror="window.__pwned=1">活动', '2025-07-31 09:05', '+5'],
    ])
    // a title from the gateway is text, never markup
    expect(w.find('[data-testid=history-list] img').exists()).toBe(false)
    expect(w.findAll('.rc-amount').map((a) => a.classes('deduction'))).toEqual([false, false, true, false])
    expect(w.find('[data-testid=pager]').exists()).toBe(false)
    w.unmount()
  })

  it('pages 11 entries as 1 / 3 and walks to the last page', async () => {
    const { w, fake } = await open({ CreditLogs: history(11) })
    expect(w.find('[data-testid=pager-count]').text()).toBe('1 / 3')
    expect(w.find('[data-testid=pager-prev]').attributes('disabled')).toBeDefined()
    expect(rowTexts(w).map((r) => r[2])).toEqual(['+110', '+100', '+90', '+80', '+70'])
    await w.find('[data-testid=pager-next]').trigger('click')
    await flushPromises()
    await w.find('[data-testid=pager-next]').trigger('click')
    await flushPromises()
    expect(w.find('[data-testid=pager-count]').text()).toBe('3 / 3')
    expect(w.find('[data-testid=pager-next]').attributes('disabled')).toBeDefined()
    expect(rowTexts(w).map((r) => r[2])).toEqual(['+10'])
    expect(fake.argsOf('CreditLogs')).toEqual([[1, 5], [2, 5], [3, 5]])
    w.unmount()
  })

  it('loading, then empty; a failure shows inline, never as a toast', async () => {
    const first = deferred()
    const { w, fake } = await open({ CreditLogs: first.answer })
    expect(w.find('[data-testid=history-loading]').text()).toBe('加载中…')
    expect(w.find('[data-testid=history-refresh]').attributes('disabled')).toBeDefined()
    first.waiting[0]!.resolve({ items: [], total: 0, page: 1 })
    await flushPromises()
    expect(w.find('[data-testid=history-empty]').text()).toBe('还没有入账记录。')

    fake.answers.CreditLogs = () => { throw new Error('请求失败 (HTTP 500)') }
    await w.find('[data-testid=history-refresh]').trigger('click')
    await flushPromises()
    expect(w.find('[data-testid=history-error]').text()).toBe('请求失败 (HTTP 500)')
    expect(w.find('[data-testid=history-list]').exists()).toBe(false)
    expect(ui.toast).toBeNull()
    fake.answers.CreditLogs = () => { throw new Error('') }
    await w.find('[data-testid=history-refresh]').trigger('click')
    await flushPromises()
    expect(w.find('[data-testid=history-error]').text()).toBe('读取失败')
    w.unmount()
  })

  it('a refresh and the reload after a redeem cross: only the latest answer shows', async () => {
    const logs = deferred()
    const { w } = await open({ CreditLogs: logs.answer, RedeemCDK: { amount: 100, credits: 600 } })
    logs.waiting[0]!.resolve({ items: [entry(1)], total: 1, page: 1 })
    await flushPromises()
    // a refresh goes out and waits; then a redeem reloads the history
    await w.find('[data-testid=history-refresh]').trigger('click')
    await w.find('[data-testid=redeem-code]').setValue('LUMORA-DEMO-100')
    await w.find('[data-testid=redeem-submit]').trigger('click')
    await flushPromises()
    expect(logs.waiting.length).toBe(3)
    // the redeem's reload answers first, with the new entry; the older refresh answers after it
    logs.waiting[2]!.resolve({ items: [{ type: 'redeem', amount: 100 }, entry(1)], total: 2, page: 1 })
    await flushPromises()
    logs.waiting[1]!.resolve({ items: [entry(1)], total: 1, page: 1 })
    await flushPromises()
    expect(rowTexts(w).map((r) => r[0] + ' ' + r[2])).toEqual(['兑换码 +100', '兑换码 +10'])
    // and a stale failure does not replace the list either
    await w.find('[data-testid=history-refresh]').trigger('click')
    await w.find('[data-testid=history-refresh]').trigger('click') // disabled while loading: no second call
    expect(logs.waiting.length).toBe(4)
    logs.waiting[3]!.reject(new Error('连不上服务器'))
    await flushPromises()
    expect(w.find('[data-testid=history-error]').text()).toBe('连不上服务器')
    w.unmount()
  })

  it('Escape closes; a click inside does not, a click beside the panel does', async () => {
    const { w } = await open({})
    await w.find('[data-testid=history-empty]').trigger('click')
    await w.find('.dlg').trigger('click')
    expect(w.emitted('close')).toBeUndefined()
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(w.emitted('close')).toHaveLength(1)
    await w.find('[data-testid=recharge-panel]').trigger('click')
    expect(w.emitted('close')).toHaveLength(2)
    w.unmount()
  })
})
