// The page holds a bridge that can delete files and spend credits, so outside text must never
// become markup or code. These checks read the sources and the page's index.html.
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join, relative } from 'node:path'
import { describe, expect, it } from 'vitest'

const root = join(import.meta.dirname, '..')

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name)
    if (statSync(p).isDirectory()) return sources(p)
    return /\.(vue|ts)$/.test(name) && !/\.test\.ts$/.test(name) ? [p] : []
  })
}

describe('page safety', () => {
  it('no source turns text into markup or code', () => {
    const banned = /v-html|innerHTML|outerHTML|insertAdjacentHTML|document\.write|new Function\s*\(|\beval\s*\(|srcdoc/
    const hits = sources(join(root, 'src')).flatMap((file) =>
      readFileSync(file, 'utf8')
        .split('\n')
        .map((line, i) => [line, i] as const)
        .filter(([line]) => banned.test(line))
        .map(([line, i]) => `${relative(root, file)}:${i + 1}: ${line.trim()}`),
    )
    expect(hits).toEqual([])
  })

  it('index.html loads the bridge first, under a strict policy, with the dark class set', () => {
    const html = readFileSync(join(root, 'index.html'), 'utf8')
    expect(html).toMatch(/<html[^>]*\sclass="dark"/)
    const csp = /http-equiv="Content-Security-Policy"\s+content="([^"]+)"/.exec(html)?.[1] ?? ''
    const policy = Object.fromEntries(csp.split(';').map((d) => d.trim().split(/\s+/)).map(([k, ...v]) => [k, v]))
    expect(policy['default-src']).toEqual(["'self'"])
    expect(policy['script-src']).toEqual(["'self'"])
    expect(policy['style-src']).toEqual(["'self'"])
    expect(policy['img-src']).toEqual(["'self'", 'data:', 'blob:'])
    expect(policy['media-src']).toEqual(["'self'", 'data:', 'blob:'])
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)]
    expect(scripts[0]![1]).toContain('src="/bridge.js"')
    for (const [, attrs, body] of scripts) {
      expect(attrs).toContain('src=') // no inline script
      expect(body!.trim()).toBe('')
    }
    expect(html.indexOf('Content-Security-Policy')).toBeLessThan(html.indexOf('/bridge.js'))
  })
})
