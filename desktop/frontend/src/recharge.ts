// What the recharge panel shows of the credit history: a label per entry type, the entry's
// local time, the signed amount with digit grouping, and the page count.

export interface CreditLog {
  type?: string
  title?: string
  amount?: number
  balance_after?: number | null
  created_at?: number
}

export interface CreditLogPage {
  items: CreditLog[]
  total: number
  page: number
}

/** Entries per page of the history. */
export const HISTORY_PAGE_SIZE = 5

const LABELS: Record<string, string> = {
  recharge: '后台充值',
  redeem: '兑换码',
  cdk: '兑换码',
  register: '注册赠送',
  invite: '邀请奖励',
  checkin: '签到',
  adjust: '后台调整',
  order: '支付到账',
}

/** The label by type; another type shows its own title, or "积分入账" without one. */
export function entryLabel(entry: Pick<CreditLog, 'type' | 'title'>): string {
  const known = Object.prototype.hasOwnProperty.call(LABELS, entry.type ?? '') ? LABELS[entry.type!] : undefined
  if (known) return known
  const title = typeof entry.title === 'string' ? entry.title.trim() : ''
  return title || '积分入账'
}

const two = (n: number) => String(n).padStart(2, '0')

/** Unix seconds as local "2025-07-31 09:05"; "" for a missing or unusable time. */
export function entryTime(createdAt: unknown): string {
  if (typeof createdAt !== 'number' || !Number.isFinite(createdAt) || createdAt <= 0) return ''
  const d = new Date(createdAt * 1000)
  if (Number.isNaN(d.getTime())) return ''
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`
}

const grouped = new Intl.NumberFormat('en-US', { maximumFractionDigits: 2 })

/** A number with digit grouping (1,240; 12.5); anything that is not a finite number shows 0. */
export function groupNumber(n: unknown): string {
  return typeof n === 'number' && Number.isFinite(n) ? grouped.format(n) : '0'
}

/** The amount with its sign: "+1,000" for a credit, "-20" (a deduction) for a charge. */
export function entryAmount(amount: unknown): { text: string; deduction: boolean } {
  const n = typeof amount === 'number' && Number.isFinite(amount) ? amount : 0
  return { text: (n > 0 ? '+' : '') + grouped.format(n), deduction: n < 0 }
}

export function pageCount(total: number, size = HISTORY_PAGE_SIZE): number {
  return Math.max(1, Math.ceil(Math.max(0, total) / size))
}

/**
 * A `CreditLogs` answer as the panel keeps it: the items (none when missing), the total (the
 * items' count when missing) and the page (the asked one when the answer has none).
 */
export function readHistoryPage(answer: unknown, asked: number): CreditLogPage {
  const a = (answer && typeof answer === 'object' ? answer : {}) as Partial<Record<keyof CreditLogPage, unknown>>
  const items = Array.isArray(a.items) ? (a.items.filter((i) => i && typeof i === 'object') as CreditLog[]) : []
  const total = typeof a.total === 'number' && Number.isFinite(a.total) && a.total >= 0 ? Math.trunc(a.total) : items.length
  const page = typeof a.page === 'number' && Number.isFinite(a.page) && a.page >= 1 ? Math.trunc(a.page) : asked
  return { items, total, page }
}
