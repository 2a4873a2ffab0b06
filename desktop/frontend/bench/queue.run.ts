// Queue benchmark: 100 tasks at concurrency 50 against a bridge that answers after 2 to 6 s of
// fake time. Checks the call count, the concurrency ceiling, the spacing of snapshot writes,
// that no timer is left, and the CPU time of the whole run: under 50 ms in every one of the runs.
// Measured is the steady state of a queue the page keeps for its whole life. First the garbage
// of module loading and the test runner is collected (--expose-gc), so no full collection of it
// lands in a measured run. Then warm-up runs: V8 runs without helper threads
// (vitest.bench.config.ts), so its optimising compiler works on the main thread and is charged
// to the run it happens in (runTask alone takes some 40 ms to optimise, after about ten runs).
// No collection is forced between measured runs: a forced full collection drops optimised code,
// and every run after one paid for compiling it again (45-75 ms a run instead of 10-30). Each
// measured run's own garbage collection is charged to it.
import { expect, it } from 'vitest'
import { createQueue, type TaskSpec } from '../src/queue/queue'
import { FakeClock, MemoryStorage } from '../src/queue/testing'

const TASKS = 100
const CONCURRENCY = 50
const CPU_BUDGET_MS = 50
const RUNS = 15
const WARM_UP = 12

// Small deterministic generator so every run sees the same latencies.
function lcg(start: number) {
  let s = start >>> 0
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0
    return s / 2 ** 32
  }
}

const collect = (globalThis as { gc?: () => void }).gc

async function once(variant: number) {
  const clock = new FakeClock()
  const storage = new MemoryStorage()
  const writeTimes: number[] = []
  const setItem = storage.setItem.bind(storage)
  storage.setItem = (k, v) => {
    writeTimes.push(clock.now())
    setItem(k, v)
  }
  const rand = lcg(variant)
  let inFlight = 0
  let maxInFlight = 0
  let generates = 0
  const call = (method: string) =>
    new Promise<unknown>((resolve) => {
      if (method !== 'Generate') throw new Error(`unexpected ${method}`)
      generates++
      inFlight++
      maxInFlight = Math.max(maxInFlight, inFlight)
      const n = generates
      clock.setTimeout(() => {
        inFlight--
        resolve({ savedPath: `/out/${n}.png`, thumb: `/localthumb?p=${n}`, full: `/local?p=${n}` })
      }, 2000 + rand() * 4000)
    })
  const account = { credits: 10_000 }
  const q = createQueue({
    call,
    clock,
    storage,
    settings: { concurrency: CONCURRENCY, autoRetry: true, notifyOnDone: true },
    account,
    refreshBalance: () => {},
    toast: () => {},
    displayName: (k) => k,
    modelCaps: () => undefined,
  })
  q.restoreQueue()
  const tasks: TaskSpec[] = Array.from({ length: TASKS }, (_, i) => ({
    kind: 'image',
    model: 'm',
    prompt: `第 ${i + 1} 张`,
    ratio: '1:1',
    resolution: '1K',
    cost: 4,
  }))

  const cpu0 = process.cpuUsage()
  const wall0 = performance.now()
  q.enqueueBatch(tasks)
  await clock.advance(60_000)
  const cpu = process.cpuUsage(cpu0)
  const wall = performance.now() - wall0

  const gaps = writeTimes.slice(1).map((t, i) => t - writeTimes[i]!)
  return {
    generates,
    maxInFlight,
    done: q.tasks.filter((t) => t.status === 'done').length,
    writes: writeTimes.length,
    minGap: gaps.length ? Math.min(...gaps) : Infinity,
    timersLeft: clock.pending(),
    credits: account.credits,
    cpuMs: (cpu.user + cpu.system) / 1000,
    wallMs: wall,
  }
}

it(`queue: ${TASKS} tasks at concurrency ${CONCURRENCY}`, async () => {
  expect(collect, 'the benchmark needs V8 started with --expose-gc').toBeTypeOf('function')
  // module loading, the test runner's garbage and the compiler's work are not the queue's cost
  collect!()
  for (let i = 0; i < WARM_UP; i++) await once(1)
  const results = []
  for (let i = 0; i < RUNS; i++) results.push(await once(i + 2))
  for (const r of results) {
    expect(r.generates).toBe(TASKS)
    expect(r.done).toBe(TASKS)
    expect(r.maxInFlight).toBeLessThanOrEqual(CONCURRENCY)
    expect(r.minGap).toBeGreaterThanOrEqual(400)
    expect(r.timersLeft).toBe(0)
    expect(r.credits).toBe(10_000 - 4 * TASKS)
  }
  const cpus = results.map((r) => r.cpuMs).sort((a, b) => a - b)
  const median = cpus[Math.floor(cpus.length / 2)]!
  const worst = cpus.at(-1)!
  const r0 = results[0]!
  console.log(
    `[bench] queue ${TASKS} tasks @${CONCURRENCY}: Generate calls ${r0.generates}, max running ${r0.maxInFlight}, ` +
      `snapshot writes ${r0.writes} (min gap ${r0.minGap.toFixed(0)} ms), timers left ${r0.timersLeft}; ` +
      `CPU worst ${worst.toFixed(1)} ms, median ${median.toFixed(1)} ms over ${RUNS} runs (budget: under ${CPU_BUDGET_MS} ms in all); ` +
      `in order: ${results.map((r) => r.cpuMs.toFixed(1)).join(' ')}`,
  )
  expect(worst).toBeLessThan(CPU_BUDGET_MS)
}, 60_000)
