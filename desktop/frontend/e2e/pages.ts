// Steps a person takes in the page, shared by the end-to-end tests.
import type { Page } from 'playwright-core'

export const byTest = (page: Page, id: string) => page.locator(`[data-testid="${id}"]`)

/** Waits until an element's text satisfies a test, and returns it. */
export async function waitText(page: Page, id: string, ok: (text: string) => boolean, timeout = 15000): Promise<string> {
  const end = Date.now() + timeout
  let last = ''
  while (Date.now() < end) {
    const el = byTest(page, id)
    if ((await el.count()) > 0) {
      last = ((await el.first().textContent()) ?? '').trim()
      if (ok(last)) return last
    }
    await page.waitForTimeout(100)
  }
  throw new Error(`[data-testid=${id}] never matched; last text ${JSON.stringify(last)}`)
}

export async function waitVisible(page: Page, id: string, timeout = 15000): Promise<void> {
  await byTest(page, id).first().waitFor({ state: 'visible', timeout })
}

/** Solves the simulator's arithmetic question ("3 + 4 = ?", also − and ×). */
export function solveCaptcha(question: string): string {
  const m = /(-?\d+)\s*([+\-−×xX*])\s*(-?\d+)/.exec(question)
  if (!m) throw new Error(`cannot read the captcha question ${JSON.stringify(question)}`)
  const a = Number(m[1])
  const b = Number(m[3])
  const op = m[2]!
  return String(op === '+' ? a + b : op === '-' || op === '−' ? a - b : a * b)
}

let seq = 0
/** A user name that the gateway has not seen in this run (3-24 letters, digits, underscores). */
export function freshUserName(): string {
  return `e2e_${process.pid % 10000}_${Date.now() % 1000000}_${++seq}`.slice(0, 24)
}

export async function register(page: Page, name: string, password: string): Promise<void> {
  await waitVisible(page, 'login-tabs')
  await byTest(page, 'login-tabs').locator('button', { hasText: '注册' }).click()
  const question = await waitText(page, 'captcha-question', (t) => t !== '' && t !== '取题中…')
  await byTest(page, 'register-name').fill(name)
  await byTest(page, 'register-password').fill(password)
  await byTest(page, 'register-confirm').fill(password)
  await byTest(page, 'captcha-answer').fill(solveCaptcha(question))
  await byTest(page, 'register-submit').click()
  await waitVisible(page, 'frame')
}

export async function login(page: Page, account: string, password: string): Promise<void> {
  await byTest(page, 'login-account').fill(account)
  await byTest(page, 'login-password').fill(password)
  await byTest(page, 'login-submit').click()
}

/**
 * Marks the first-use guide as seen, so it does not cover the frame after signing in. Call it
 * once the page is on the program's origin, before signing in.
 */
export async function skipGuide(page: Page): Promise<void> {
  await page.evaluate(() => localStorage.setItem('lumora.guideSeen', '1'))
}

/** Opens the program's page, marks the guide seen and signs in: the frame is up when it returns. */
export async function signIn(page: Page, url: string, account: string, password = 'pass1234'): Promise<void> {
  await page.goto(url)
  await waitVisible(page, 'login-card')
  await skipGuide(page)
  await login(page, account, password)
  await waitVisible(page, 'frame')
}
