import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { entryAmount, entryLabel, entryTime, groupNumber, pageCount, readHistoryPage } from './recharge'

describe('entry labels', () => {
  it.each([
    [{ type: 'recharge', title: '管理员' }, '后台充值'],
    [{ type: 'redeem', title: '兑换码 LUMORA-DEMO-100' }, '兑换码'],
    [{ type: 'cdk' }, '兑换码'],
    [{ type: 'register' }, '注册赠送'],
    [{ type: 'invite' }, '邀请奖励'],
    [{ type: 'checkin', title: '每日签到（连续 2 天）' }, '签到'],
    [{ type: 'adjust' }, '后台调整'],
    [{ type: 'order' }, '支付到账'],
    [{ type: 'gift', title: ' 新人礼包 ' }, '新人礼包'],
    [{ type: 'gift', title: '' }, '积分入账'],
    [{ type: 'gift', title: '   ' }, '积分入账'],
    [{}, '积分入账'],
    // a type named like an object member is not a known type
    [{ type: 'toString', title: '' }, '积分入账'],
    [{ type: 'constructor', title: '其他' }, '其他'],
  ])('%j → %s', (entry, want) => expect(entryLabel(entry)).toBe(want))
})

describe('entry time in local time', () => {
  const saved = process.env.TZ
  beforeEach(() => {
    process.env.TZ = 'Asia/Shanghai'
  })
  afterEach(() => {
    process.env.TZ = saved
  })

  it.each([
    [1753923900, '2025-07-31 09:05'], // 01:05 UTC
    [1767200340, '2026-01-01 00:59'], // the year turns in local time, not in UTC
    [0, ''],
    [-5, ''],
    [undefined, ''],
    [null, ''],
    ['1753923900', ''],
    [Number.NaN, ''],
    [Number.POSITIVE_INFINITY, ''],
    [1e17, ''], // beyond what a date can hold
  ])('%j → %j', (t, want) => expect(entryTime(t)).toBe(want))

  it('follows the zone of the machine', () => {
    process.env.TZ = 'UTC'
    expect(entryTime(1753923900)).toBe('2025-07-31 01:05')
  })
})

describe('amounts and numbers', () => {
  it.each([
    [100, '+100', false],
    [1000, '+1,000', false],
    [12.5, '+12.5', false],
    [1234567.891, '+1,234,567.89', false],
    [-20, '-20', true],
    [-1500.25, '-1,500.25', true],
    [0, '0', false],
    [undefined, '0', false],
    [Number.NaN, '0', false],
  ])('%j → %s', (amount, text, deduction) => expect(entryAmount(amount)).toEqual({ text, deduction }))

  it('groups the balance', () => {
    expect(groupNumber(1240)).toBe('1,240')
    expect(groupNumber(600.5)).toBe('600.5')
    expect(groupNumber('12')).toBe('0')
  })
})

describe('history pages', () => {
  it.each([
    [0, 1],
    [5, 1],
    [6, 2],
    [11, 3],
    [15, 3],
    [-3, 1],
  ])('%i entries → %i pages', (total, pages) => expect(pageCount(total)).toBe(pages))

  it('keeps the answer, with the asked page when the answer has none', () => {
    const items = [{ type: 'redeem', amount: 100 }]
    expect(readHistoryPage({ items, total: 11, page: 2 }, 3)).toEqual({ items, total: 11, page: 2 })
    expect(readHistoryPage({ items, total: 11, page: 0 }, 3)).toEqual({ items, total: 11, page: 3 })
    expect(readHistoryPage({ items, total: 11 }, 3)).toEqual({ items, total: 11, page: 3 })
  })

  it('reads a thin or broken answer as an empty list', () => {
    expect(readHistoryPage(null, 1)).toEqual({ items: [], total: 0, page: 1 })
    expect(readHistoryPage({ items: null, total: 4 }, 1)).toEqual({ items: [], total: 4, page: 1 })
    expect(readHistoryPage({ items: [{ type: 'cdk' }, null, 7] }, 2)).toEqual({ items: [{ type: 'cdk' }], total: 1, page: 2 })
  })
})
