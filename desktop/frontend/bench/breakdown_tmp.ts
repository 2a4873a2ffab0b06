// temporary: breakdown of the longest main-thread task by event name
import type { Page } from 'playwright-core'
export async function traceBreakdown(page: Page): Promise<() => Promise<string>> {
  const cdp = await page.context().newCDPSession(page)
  const complete = new Promise<string>((resolve) => cdp.once('Tracing.tracingComplete', (e: { stream?: string }) => resolve(e.stream ?? '')))
  await cdp.send('Tracing.start', { categories: 'toplevel,devtools.timeline,v8.execute,blink', transferMode: 'ReturnAsStream' })
  return async () => {
    await cdp.send('Tracing.end')
    const stream = await complete
    const parts: Buffer[] = []
    for (;;) {
      const chunk = await cdp.send('IO.read', { handle: stream, size: 1 << 20 })
      parts.push(Buffer.from(chunk.data, chunk.base64Encoded ? 'base64' : 'utf8'))
      if (chunk.eof) break
    }
    const parsed = JSON.parse(Buffer.concat(parts).toString('utf8'))
    const evs: any[] = Array.isArray(parsed) ? parsed : parsed.traceEvents
    const main = new Set(evs.filter((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`))
    const mine = evs.filter((e) => main.has(`${e.pid}:${e.tid}`) && e.ph === 'X')
    const tasks = mine.filter((e) => e.name === 'ThreadControllerImpl::RunTask').sort((a, b) => (b.tdur ?? 0) - (a.tdur ?? 0))
    const out: string[] = []
    for (const t of tasks.slice(0, 2)) {
      const inside = mine.filter((e) => e !== t && e.ts >= t.ts && e.ts + (e.dur ?? 0) <= t.ts + t.dur)
      const per = new Map<string, number>()
      for (const e of inside) {
        const k = e.name + (e.args?.data?.functionName ? ' ' + e.args.data.functionName : '') + (e.args?.data?.type ? ' ' + e.args.data.type : '')
        per.set(k, (per.get(k) ?? 0) + (e.tdur ?? e.dur ?? 0) / 1000)
      }
      out.push(`task ${(t.tdur / 1000).toFixed(1)} ms cpu ${(t.dur / 1000).toFixed(1)} wall: ` + [...per].sort((a, b) => b[1] - a[1]).slice(0, 25).map(([k, v]) => `\n   ${v.toFixed(1)} ${k}`).join(''))
    }
    return out.join('\n')
  }
}
