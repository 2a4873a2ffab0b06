// Steps of the generator view and the simulator's control endpoints, shared by the end-to-end
// tests and the browser benchmarks of the main screen.
import { mkdirSync, readdirSync, statSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { deflateSync, crc32 } from 'node:zlib'
import type { Page } from 'playwright-core'
import { freshTemp, type Gateway } from './harness'
import { byTest, login, waitVisible } from './pages'

/** POSTs or GETs one of the simulator's /__sim/ control endpoints. */
export async function simControl(gateway: Gateway, path: string, body?: unknown): Promise<unknown> {
  const res = await fetch(new URL(path, gateway.url), {
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  if (!res.ok) throw new Error(`${path}: HTTP ${res.status} ${await res.text()}`)
  return res.json()
}

let accounts = 0
/** A fresh gateway account with the given balance; yields its name (the password is "pass1234"). */
export async function newAccount(gateway: Gateway, credits: number): Promise<string> {
  const name = `gen_${process.pid % 10000}_${Date.now() % 100000}_${++accounts}`
  await simControl(gateway, '/__sim/accounts', { username: name, password: 'pass1234', credits })
  return name
}

export async function setCredits(gateway: Gateway, name: string, credits: number): Promise<void> {
  await simControl(gateway, `/__sim/accounts/${name}`, { credits })
}

export async function gatewayCredits(gateway: Gateway, name: string): Promise<number> {
  const a = (await simControl(gateway, `/__sim/accounts/${name}`)) as { credits: number }
  return a.credits
}

export interface SimRequest {
  seq: number
  side: string
  method: string
  path: string
  status: number
  /** When the simulator answered, in ms since it started. */
  ms: number
  json?: Record<string, unknown>
}

export async function simRequests(gateway: Gateway, since = 0): Promise<SimRequest[]> {
  const r = (await simControl(gateway, `/__sim/requests?since=${since}`)) as { requests: SimRequest[] }
  return r.requests
}

/** A data folder whose config.json points at the gateway and at a download folder of its own. */
export function dataFolder(gateway: Gateway, extra: Record<string, unknown> = {}): { dataDir: string; downloadDir: string } {
  const dataDir = freshTemp('lumora-gen-data-')
  const downloadDir = join(dataDir, '下载')
  mkdirSync(downloadDir, { recursive: true })
  writeFileSync(join(dataDir, 'config.json'), JSON.stringify({ baseURL: gateway.url, downloadDir, ...extra }, null, 2))
  return { dataDir, downloadDir }
}

/** Signs in on the login view and opens the generator view of a kind. */
export async function openGenerator(page: Page, origin: string, name: string, kind: 'image' | 'video' = 'image'): Promise<void> {
  await waitVisible(page, 'login-card')
  // the first-use guide is somebody else's test: mark it seen so it does not cover the view
  await page.evaluate(() => localStorage.setItem('lumora.guideSeen', '1'))
  await login(page, name, 'pass1234')
  await waitVisible(page, 'frame')
  await page.goto(`${origin}/#/${kind}`)
  await waitVisible(page, 'generator')
  await page.locator(`[data-testid="generator"][data-kind="${kind}"] [data-testid="model-menu"] .smenu-label`).first().waitFor()
}

export async function setPrompt(page: Page, text: string): Promise<void> {
  await byTest(page, 'prompt').fill(text)
}

export async function setCopies(page: Page, n: number): Promise<void> {
  const field = byTest(page, 'copies')
  await field.fill(String(n))
  await field.press('Enter')
}

/** Chooses a model in the model menu by its shown label. */
export async function chooseModel(page: Page, label: string): Promise<void> {
  await byTest(page, 'model-menu').locator('.smenu-trigger').click()
  await byTest(page, 'select-menu-list').locator('.smenu-option', { hasText: label }).first().click()
}

/** Statuses of the cards on the page, in order. */
export async function cardStatuses(page: Page): Promise<string[]> {
  return page.locator('[data-testid="card"]').evaluateAll((els) => els.map((e) => e.getAttribute('data-status') ?? ''))
}

/** Waits until a test on the card statuses holds, reading them every `every` ms. */
export async function waitCards(page: Page, ok: (s: string[]) => boolean, timeout = 60000, every = 150): Promise<string[]> {
  const end = Date.now() + timeout
  let last: string[] = []
  while (Date.now() < end) {
    last = await cardStatuses(page)
    if (ok(last)) return last
    await page.waitForTimeout(every)
  }
  throw new Error(`cards never matched; last ${JSON.stringify(last)}`)
}

export const count = (list: string[], status: string) => list.filter((s) => s === status).length

/** Files under a folder, recursively, with their paths relative to it. */
export function filesUnder(dir: string): string[] {
  const out: string[] = []
  const walk = (d: string, rel: string) => {
    for (const name of readdirSync(d)) {
      const p = join(d, name)
      if (statSync(p).isDirectory()) walk(p, rel ? `${rel}/${name}` : name)
      else out.push(rel ? `${rel}/${name}` : name)
    }
  }
  walk(dir, '')
  return out.sort()
}

export function today(): string {
  const d = new Date()
  const pad = (n: number) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`
}

/** A small solid-colour RGB PNG. */
export function pngBytes(width: number, height: number, rgb: [number, number, number]): Buffer {
  const row = Buffer.alloc(1 + width * 3)
  for (let x = 0; x < width; x++) row.set(rgb, 1 + x * 3)
  const raw = Buffer.concat(Array.from({ length: height }, () => row))
  const chunk = (type: string, data: Buffer) => {
    const len = Buffer.alloc(4)
    len.writeUInt32BE(data.length)
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data])
    const crc = Buffer.alloc(4)
    crc.writeUInt32BE(crc32(body) >>> 0)
    return Buffer.concat([len, body, crc])
  }
  const ihdr = Buffer.alloc(13)
  ihdr.writeUInt32BE(width, 0)
  ihdr.writeUInt32BE(height, 4)
  ihdr[8] = 8 // bit depth
  ihdr[9] = 2 // RGB
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ])
}
