// Starts the real program in serve mode with a fresh data folder and drives Debian's Chromium
// against it. No fake bridge here: every call goes through the program's own server.
import { spawn, type ChildProcess } from 'node:child_process'
import {
  accessSync, constants, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync,
} from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'
import { chromium, type BrowserContext, type Page } from 'playwright-core'
import { afterAll, afterEach } from 'vitest'

const here = dirname(fileURLToPath(import.meta.url))

export const LUMORA_BIN = process.env.LUMORA_BIN || '/work/main/build/release/lumora'
export const LUMORA_SIM = process.env.LUMORA_SIM || join(dirname(LUMORA_BIN), 'tools', 'lumora-gateway-sim')
export const CHROMIUM = process.env.LUMORA_CHROMIUM || '/usr/bin/chromium'
export const SHOTS_DIR = process.env.LUMORA_SHOTS || join(here, 'shots')

const temps: string[] = []
const children = new Set<ChildProcess>()

/** A fresh folder under the system temp folder, removed by cleanupTemps(). */
export function freshTemp(prefix: string): string {
  const dir = mkdtempSync(join(tmpdir(), prefix))
  temps.push(dir)
  return dir
}

export function cleanupTemps(): void {
  if (process.env.LUMORA_KEEP_TEMP) return
  for (const dir of temps.splice(0)) rmSync(dir, { recursive: true, force: true })
}

// A test run that is interrupted must not leave programs behind.
process.on('exit', () => {
  for (const child of children) child.kill('SIGKILL')
})

interface Started {
  child: ChildProcess
  first: string
  stderr(): string
  exited: Promise<number | null>
  /** Waits for a later line on standard output (a successor's address) that passes `test`. */
  waitLine(test: (line: string) => boolean, ms?: number): Promise<string>
}

/**
 * Throws unless the file is an executable program. A missing program or simulator fails the
 * test that needs it: nothing here turns a missing piece into a skipped test.
 */
export function requireProgram(bin: string, what: string, variable: string): void {
  let ok = false
  try {
    accessSync(bin, constants.X_OK)
    ok = statSync(bin).isFile()
  } catch {
    ok = false
  }
  if (!ok) throw new Error(`${what} is missing: ${bin} is not an executable file (build it, or set ${variable})`)
}

/** Starts a program and waits for its first line on standard output. */
async function startPrinting(bin: string, args: string[], env: Record<string, string> | undefined, what: string): Promise<Started> {
  const child = spawn(bin, args, { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } })
  children.add(child)
  let errText = ''
  child.stderr!.setEncoding('utf8')
  child.stderr!.on('data', (chunk: string) => {
    errText = (errText + chunk).slice(-20000)
  })
  const exited = new Promise<number | null>((res) => child.once('exit', (code) => res(code)))
  child.once('exit', () => children.delete(child))
  const lines = createInterface({ input: child.stdout! })
  const first = await new Promise<string>((res, rej) => {
    const timer = setTimeout(() => rej(new Error(`${what} printed nothing within 20 s; stderr:\n${errText}`)), 20000)
    lines.once('line', (line) => {
      clearTimeout(timer)
      res(line.trim())
    })
    child.once('error', (e) => {
      clearTimeout(timer)
      rej(new Error(`cannot start ${bin}: ${e.message}`))
    })
    child.once('exit', (code) => {
      clearTimeout(timer)
      rej(new Error(`${what} exited with ${code} before its first line; stderr:\n${errText}`))
    })
  })
  // Later lines are kept (a successor started by the program prints on the same output).
  const later: string[] = []
  const waiters = new Set<() => void>()
  lines.on('line', (line) => {
    later.push(line.trim())
    for (const wake of waiters) wake()
  })
  const waitLine = (test: (line: string) => boolean, ms = 20000) =>
    new Promise<string>((res, rej) => {
      const check = () => {
        const hit = later.find(test)
        if (hit === undefined) return
        clearTimeout(timer)
        waiters.delete(check)
        res(hit)
      }
      const timer = setTimeout(() => {
        waiters.delete(check)
        rej(new Error(`${what} printed no such line within ${ms} ms; lines: ${JSON.stringify(later)}; stderr:\n${errText}`))
      }, ms)
      waiters.add(check)
      check()
    })
  return { child, first, stderr: () => errText, exited, waitLine }
}

/** Processes started with "--after-pid <pid>": the successors a program handed over to. */
export function successorsOf(pid: number): number[] {
  const found: number[] = []
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue
    let args: string[]
    try {
      args = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0')
    } catch {
      continue
    }
    const at = args.indexOf('--after-pid')
    if (at >= 0 && args[at + 1] === String(pid)) found.push(Number(name))
  }
  return found
}

function alive(pid: number): boolean {
  try {
    process.kill(pid, 0)
    return !readFileSync(`/proc/${pid}/stat`, 'utf8').includes(') Z ')
  } catch {
    return false
  }
}

// A successor is no child of ours (it runs in its own session): ended by its id.
async function stopSuccessors(pid: number | undefined): Promise<void> {
  if (pid === undefined) return
  for (const next of successorsOf(pid)) {
    await stopSuccessors(next)
    try {
      process.kill(next, 'SIGINT')
    } catch {
      continue
    }
    for (let i = 0; i < 100 && alive(next); i++) await new Promise((r) => setTimeout(r, 100))
    if (alive(next)) process.kill(next, 'SIGKILL')
  }
}

async function stopChild(s: Started): Promise<void> {
  const { child } = s
  if (child.exitCode !== null || child.signalCode !== null) return
  child.kill('SIGINT')
  const killer = setTimeout(() => child.kill('SIGKILL'), 10000)
  await s.exited
  clearTimeout(killer)
}

export interface Gateway {
  url: string
  stderr(): string
  /** Merges a patch into the simulator's faults (overrides, latency, failures). */
  setFaults(patch: Record<string, unknown>): Promise<void>
  stop(): Promise<void>
}

/** The local gateway simulator, on a free port. Throws when the simulator is not built. */
export async function startGateway(args: string[] = []): Promise<Gateway> {
  requireProgram(LUMORA_SIM, 'the gateway simulator', 'LUMORA_SIM')
  const s = await startPrinting(LUMORA_SIM, ['--port', '0', ...args], undefined, 'the gateway simulator')
  const url = s.first.split(/\s+/).find((w) => /^https?:\/\//.test(w))
  if (!url) {
    s.child.kill('SIGKILL')
    throw new Error(`unexpected first line from the gateway simulator: ${JSON.stringify(s.first)}`)
  }
  return {
    url,
    stderr: s.stderr,
    async setFaults(patch) {
      const res = await fetch(new URL('/__sim/faults', url), {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify(patch),
      })
      if (!res.ok) throw new Error(`the simulator refused the faults: HTTP ${res.status}`)
    },
    stop: () => stopChild(s),
  }
}

export interface Lumora {
  url: string // the first line: http://127.0.0.1:<port>/?token=<token>
  origin: string
  token: string
  dataDir: string
  /** The program's private HOME (with XDG_CONFIG_HOME and XDG_DATA_HOME inside it). */
  home: string
  stderr(): string
  /** Calls a bound method the way scripts do, with the bearer token. */
  call(method: string, ...args: unknown[]): Promise<unknown>
  /** The process id, and a later line on its output (a successor's address) that passes `test`. */
  pid: number
  waitLine(test: (line: string) => boolean, ms?: number): Promise<string>
  /** Stops the program and any successor it handed over to. */
  stop(): Promise<void>
}

export interface StartOptions {
  dataDir?: string // reuse a data folder (a restart); fresh otherwise
  /** 0 (any free port) unless given; null leaves the port to the program (stable per data folder). */
  port?: number | null
  /** The gateway the program talks to, written into a fresh data folder's config.json. */
  gateway?: Gateway
  env?: Record<string, string>
  args?: string[]
  /**
   * The private HOME to run in; by default the one this data folder ran in before, else a
   * fresh one. Two programs share one only when a test says so (an earlier installation).
   */
  home?: string
}

// Every program gets a private HOME and XDG folders: the pointer to the last data folder and
// the seal key must never land in the developer's own folders, nor one test's in another's.
const homes = new Map<string, string>()

function privateHome(dataDir: string, wanted: string | undefined): { home: string; env: Record<string, string> } {
  const home = wanted ?? homes.get(dataDir) ?? freshTemp('lumora-e2e-home-')
  homes.set(dataDir, home)
  return {
    home,
    env: { HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_DATA_HOME: join(home, '.local', 'share') },
  }
}

/** The program in serve mode. Throws when it is not built. */
export async function startLumora(opts: StartOptions = {}): Promise<Lumora> {
  requireProgram(LUMORA_BIN, 'the program', 'LUMORA_BIN')
  const dataDir = opts.dataDir ?? freshTemp('lumora-e2e-data-')
  const config = join(dataDir, 'config.json')
  if (opts.gateway && !existsSync(config)) writeFileSync(config, JSON.stringify({ baseURL: opts.gateway.url }, null, 2))
  const port = opts.port === undefined ? ['--port', '0'] : opts.port === null ? [] : ['--port', String(opts.port)]
  const { home, env } = privateHome(dataDir, opts.home)
  const s = await startPrinting(LUMORA_BIN, ['--serve', ...port, '--data-dir', dataDir, ...(opts.args ?? [])], { ...env, ...opts.env }, 'lumora')
  const m = /^(http:\/\/127\.0\.0\.1:\d+)\/\?token=([0-9a-f]{64})$/.exec(s.first)
  if (!m) {
    s.child.kill('SIGKILL')
    throw new Error(`unexpected first line from lumora: ${JSON.stringify(s.first)}`)
  }
  const origin = m[1]!
  const token = m[2]!

  return {
    url: s.first,
    origin,
    token,
    dataDir,
    home,
    stderr: s.stderr,
    async call(method, ...callArgs) {
      const res = await fetch(`${origin}/bridge/${method}`, {
        method: 'POST',
        headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
        body: JSON.stringify(callArgs),
      })
      if (res.status === 404) throw new Error(`the program does not offer ${method} (HTTP 404 from /bridge/)`)
      const text = await res.text()
      let body: { result?: unknown; error?: string } = {}
      try {
        body = JSON.parse(text) as typeof body
      } catch {
        throw new Error(`${method}: HTTP ${res.status}, not JSON: ${text.slice(0, 200)}`)
      }
      if (!res.ok || body.error !== undefined) throw new Error(body.error ?? `${method}: HTTP ${res.status}`)
      return body.result
    },
    pid: s.child.pid!,
    waitLine: s.waitLine,
    stop: async () => {
      await stopChild(s)
      await stopSuccessors(s.child.pid)
    },
  }
}

/**
 * Throws when any of the named bound methods answers 404: a method the page relies on that the
 * program does not offer is a failure, never a reason to skip. Runs nothing: the probe body is
 * not an argument array, so a known method refuses it with 400 before it starts.
 */
export async function requireMethods(app: { origin: string; token: string }, names: string[]): Promise<void> {
  const missing: string[] = []
  for (const m of names) {
    const res = await fetch(`${app.origin}/bridge/${m}`, {
      method: 'POST',
      headers: { authorization: `Bearer ${app.token}`, 'content-type': 'application/json' },
      body: 'probe',
    })
    if (res.status === 404) missing.push(m)
  }
  if (missing.length) throw new Error(`the program does not offer ${missing.join(', ')} (HTTP 404 from /bridge/)`)
}

export interface Browser {
  context: BrowserContext
  page: Page
  /**
   * Script errors, uncaught exceptions and policy violations seen so far. Failed requests are
   * not among them (the tests check what the page shows), except for the bound methods below.
   */
  errors: string[]
  /** Bound methods the page called that the program answered with 404 (it does not offer them). */
  missing: string[]
  /** Waits until every bound-method call the page has sent so far has its answer. */
  bridgeSettled(timeout?: number): Promise<void>
  close(): Promise<void>
}

export async function openBrowser(profileDir?: string): Promise<Browser> {
  const context = await chromium.launchPersistentContext(profileDir ?? freshTemp('lumora-e2e-profile-'), {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1320, height: 860 },
    locale: 'zh-CN',
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
  const page = context.pages()[0] ?? (await context.newPage())
  const errors: string[] = []
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !msg.text().startsWith('Failed to load resource')) {
      errors.push(`${msg.text()} (${msg.location().url})`)
    }
  })
  page.on('pageerror', (err) => errors.push(err.message))
  const missing: string[] = []
  const pending = new Set<unknown>()
  const method = (url: string) => /^\/bridge\/([A-Za-z0-9_]+)$/.exec(new URL(url).pathname)?.[1]
  page.on('request', (req) => {
    if (req.method() === 'POST' && method(req.url())) pending.add(req)
  })
  page.on('requestfailed', (req) => pending.delete(req))
  page.on('response', (res) => {
    pending.delete(res.request())
    const m = method(res.url())
    if (m && res.status() === 404 && !missing.includes(m)) missing.push(m)
  })
  return {
    context,
    page,
    errors,
    missing,
    async bridgeSettled(timeout = 10000) {
      const end = Date.now() + timeout
      while (pending.size && Date.now() < end) await page.waitForTimeout(50)
      if (pending.size) throw new Error(`${pending.size} bound-method calls still unanswered after ${timeout} ms`)
    },
    close: () => context.close(),
  }
}

/**
 * Runs every stop step, even after one fails, then throws the first failure, so nothing is
 * left running and nothing is swallowed.
 */
export async function stopAll(...steps: Array<(() => Promise<void>) | undefined>): Promise<void> {
  let first: unknown
  for (const step of steps) {
    try {
      await step?.()
    } catch (e) {
      first ??= e
    }
  }
  if (first !== undefined) throw first
}

/** What a test started, stopped after each test (temporary folders after the file's last). */
export interface Running {
  browser?: Browser
  app?: Lumora
  gateway?: Gateway
}

/** A test file's record of what its current test started; call once at the file's top. */
export function stopAfterEach(): Running {
  const running: Running = {}
  afterEach(async () => {
    const { browser, app, gateway } = running
    delete running.browser
    delete running.app
    delete running.gateway
    await stopAll(browser?.close, app?.stop, gateway?.stop)
  })
  afterAll(cleanupTemps)
  return running
}

/** Saves a screenshot of the page as <name>.png in the shots folder, for a person to look at. */
export async function shot(page: Page, name: string): Promise<string> {
  mkdirSync(SHOTS_DIR, { recursive: true })
  const file = resolve(SHOTS_DIR, `${name}.png`)
  await page.screenshot({ path: file })
  return file
}
