// A Chromium trace taken alongside a benchmark, for the renderer main thread's own CPU time per
// task: on a shared machine a wall-clock long task also counts the time the renderer waited for
// a core.
import type { Page } from 'playwright-core'

interface TraceEvent {
  name: string
  ph: string
  pid: number
  tid: number
  ts?: number
  dur?: number
  tdur?: number
  args?: { name?: string }
}

export interface MainThreadTask {
  cpu: number // ms
  wall: number // ms
  start: number // ms, on the trace's clock
}

/** The renderer main thread's top-level tasks in a trace. */
export function mainThreadTasks(events: TraceEvent[]): MainThreadTask[] {
  const main = new Set(events.filter((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`))
  return events
    .filter((e) => e.ph === 'X' && e.name === 'ThreadControllerImpl::RunTask' && main.has(`${e.pid}:${e.tid}`))
    .map((e) => ({ cpu: (e.tdur ?? 0) / 1000, wall: (e.dur ?? 0) / 1000, start: (e.ts ?? 0) / 1000 }))
}

/** Starts tracing the page; the function it gives back ends the trace and returns its main-thread tasks.
 *  The trace stays in the browser until the end and is read back as one stream: sent as it is
 *  recorded, it kept this process and the browser's busy enough to slow the page being measured. */
export async function traceMainThread(page: Page, categories: string): Promise<() => Promise<MainThreadTask[]>> {
  const cdp = await page.context().newCDPSession(page)
  const complete = new Promise<string>((resolve) =>
    cdp.once('Tracing.tracingComplete', (e: { stream?: string }) => resolve(e.stream ?? '')),
  )
  await cdp.send('Tracing.start', { categories, transferMode: 'ReturnAsStream' })
  return async () => {
    await cdp.send('Tracing.end')
    const stream = await complete
    const parts: Buffer[] = [] // joined before decoding: a chunk may end inside a character
    for (;;) {
      const chunk = await cdp.send('IO.read', { handle: stream, size: 1 << 20 })
      parts.push(Buffer.from(chunk.data, chunk.base64Encoded ? 'base64' : 'utf8'))
      if (chunk.eof) break
    }
    await cdp.send('IO.close', { handle: stream })
    const parsed = JSON.parse(Buffer.concat(parts).toString('utf8')) as { traceEvents?: TraceEvent[] } | TraceEvent[]
    return mainThreadTasks(Array.isArray(parsed) ? parsed : (parsed.traceEvents ?? []))
  }
}
