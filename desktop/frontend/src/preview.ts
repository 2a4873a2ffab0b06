// Canned answers for `vite dev` in an ordinary browser, where no program stands behind the
// page. Never part of the built page (bridge.ts reaches it only in the dev server).

const wait = (min: number, max = min) => new Promise((r) => setTimeout(r, min + Math.random() * (max - min)))

const sampleManaged = {
  data: [
    { id: 'adobe-nano-banana-2', alias: 'nano-banana-2', name: 'Nano Banana 2', type: 'image', weight: 9,
      ratios: ['1:1', '3:4', '4:3', '9:16', '16:9'], resolutions: ['1K', '2K', '4K'], image_to_image: true,
      max_reference_images: 6, prices: { '1K': 8, '2K': 16, '4K': 32 } },
    { id: 'gpt-image-2', name: 'GPT Image 2', type: 'image', weight: 8, ratios: ['1:1', '2:3', '3:2'],
      resolutions: ['1K', '2K'], image_to_image: true, max_reference_images: 4, supports_transparent: true,
      prices: { '1K': 10, '2K': 20 } },
    { id: 'runway-gen-4', alias: 'gen-4-video', name: 'Gen-4', type: 'video', weight: 5,
      ratios: ['16x9', '9x16', '1x1'], resolutions: ['720p', '1080p'], durations: ['5s', '10s'],
      image_to_image: true, max_reference_images: 1, prices: { '720p': 25, '1080p': 40 },
      duration_prices: { '5s': 0, '10s': 45 } },
  ],
}
const sampleCatalog = { data: [{ id: 'flux-pro', label: 'Flux Pro', type: 'image', resolutions: ['1K'] }] }
const samplePresets = { data: [{ key: 'first-frame', label: '首帧成片', type: 'video', requires_reference: true }] }

function gradient(i: number): string {
  const hue = (i * 47) % 360
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="480" height="480"><defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">` +
    `<stop offset="0" stop-color="hsl(${hue},70%,55%)"/><stop offset="1" stop-color="hsl(${(hue + 80) % 360},70%,30%)"/>` +
    `</linearGradient></defs><rect width="480" height="480" fill="url(#g)"/></svg>`
  return 'data:image/svg+xml,' + encodeURIComponent(svg)
}

function sampleLibrary() {
  return Array.from({ length: 28 }, (_, i) => ({
  id: `loc_${1700000000000000000 + i}`,
  kind: i % 5 === 4 ? 'video' : 'image',
  model: i % 2 ? 'gpt-image-2' : 'nano-banana-2',
  prompt: `示例作品 ${i + 1}`,
  ratio: '1:1',
  resolution: '1K',
  ts: 1700000000 - i * 3600,
  savedPath: `/preview/示例-${i + 1}.png`,
  thumb: gradient(i),
  full: gradient(i),
  }))
}

export function previewGlobal(): LumoraGlobal {
  let credits = 1240
  let signedToday = false
  const user = (name: string) => ({ id: 'preview', name, email: `${name}@example.com`, role: 'user', status: 'active',
    credits, checkin_today: signedToday, checkin_streak: 3 })

  const answers: Record<string, (...a: unknown[]) => unknown> = {
    AppVersion: () => '浏览器预览',
    GetSettings: () => null,
    SaveSettings: () => null,
    Restore: () => null,
    RegisterOpen: () => true,
    Captcha: () => {
      const a = 1 + Math.floor(Math.random() * 9)
      const b = 1 + Math.floor(Math.random() * 9)
      return { id: `${a}+${b}`, question: `${a} + ${b} = ?` }
    },
    Login: (account, password) => {
      if (!String(account ?? '').trim() || !password) throw new Error('账号或密码不能为空')
      return { user: user(String(account)), credits }
    },
    Register: (name, password, _id, answer) => {
      if (!String(name ?? '').trim() || !password) throw new Error('用户名和密码不能为空')
      if (!String(answer ?? '').trim()) throw new Error('请填写验证码答案')
      return { user: user(String(name)), credits }
    },
    Logout: () => null,
    Balance: () => credits,
    Checkin: () => {
      if (signedToday) return { already: true, awarded: 0, streak: 4, credits }
      signedToday = true
      credits += 20
      return { already: false, awarded: 20, streak: 4, credits }
    },
    ManagedModels: () => sampleManaged,
    Catalog: () => sampleCatalog,
    VideoPresets: () => samplePresets,
    Library: () => sampleLibrary(),
    LibraryQuery: (q: unknown) => {
      const { kind = 'all', offset = 0, limit = 200 } = (q ?? {}) as { kind?: string; offset?: number; limit?: number }
      const rows = sampleLibrary().filter((r) => kind === 'all' || (r.kind || 'image') === kind)
      return { rows: rows.slice(offset, offset + limit), total: rows.length, withFile: rows.length }
    },
    CheckUpdate: () => ({ available: false, latest: '', current: '' }),
    ApplyUpdate: () => {
      throw new Error('浏览器预览没有更新功能')
    },
    PreviousInstall: () => null,
    AdoptPrevious: () => null,
    DismissPreviousInstall: () => null,
    ShopURL: () => '',
    PickImages: () => [],
    PickAudio: () => '/preview/音乐/背景音乐.mp3',
    RevealFile: () => null,
  }
  const listeners = new Map<string, (value: unknown) => void>()

  return {
    async call(method, ...args) {
      if (method === 'Generate' && (args[0] as { model?: string } | undefined)?.model === 'gpt-image-2') {
        // the storyboard studio's asset pictures
        await wait(2000, 4500)
        if (Math.random() < 0.08) throw new Error('上游拒绝：提示词触发内容策略')
        const i = Math.floor(Math.random() * 1000)
        return { savedPath: `/preview/定妆图-${i}.png`, thumb: gradient(i), full: gradient(i) }
      }
      if (method === 'ComposeFilm') {
        const total = 3000 + Math.random() * 3000
        for (let t = 0; t < total; t += 300) {
          listeners.get('composeProgress')?.(Math.min(0.98, t / total))
          await wait(300)
        }
        return { savedPath: '/preview/短剧成片.mp4' }
      }
      if (method === 'Generate') {
        const req = (args[0] ?? {}) as { kind?: string }
        const video = req.kind === 'video'
        await wait(video ? 6000 : 2600, video ? 14000 : 7000)
        if (Math.random() < 0.12) throw new Error('上游繁忙，生成失败')
        const i = Math.floor(Math.random() * 1000)
        return { savedPath: `/preview/生成-${i}.png`, thumb: gradient(i), full: gradient(i) }
      }
      await wait(60, 700)
      const answer = answers[method]
      return answer ? answer(...args) : null
    },
    on(name, cb) {
      listeners.set(name, cb)
    },
    off(name) {
      listeners.delete(name)
    },
  }
}
