import { describe, expect, it } from 'vitest'
import { ICONS } from './components/icons'
import { CHAPTERS, chapterName, clampChapter } from './guide'

describe('guide chapters', () => {
  it('are the seven chapters in order, with their step titles', () => {
    expect(CHAPTERS.map((c) => [c.key, c.icon, c.title, c.steps.map((s) => s.title).join(' · ')])).toEqual([
      ['start', 'sparkle', '三步出第一张图', '在「生图」页写一句你想要的画面 · 看一眼按钮上的价格，再点生成 · 出图不用另存'],
      ['image', 'image', '生图：把一张变成一批', '模型 · 比例 · 参考图 · 出图之后'],
      ['templates', 'grid', '套图：一个商品，一次出一整套', '左边挑行业 · 传商品图片，再用一句话描述它 · 勾掉不要的，数量随便改 · 点「出这一套」'],
      ['video', 'video', '视频：慢，也贵，先出短的', '先出 5 秒 · 参考图决定画面从哪开始 · 交上去就可以走开'],
      ['library', 'folder', '素材：出过的东西都在这', '找 · 挑 · 改尺寸 · 清'],
      ['credits', 'coin', '积分：怎么来，怎么花', '每天签到领一次 · 兑换码充值 · 花多少事先都写着'],
      ['settings', 'settings', '还有几件小事', '换存放位置 · 深色 / 浅色 · 更新'],
    ])
    expect(CHAPTERS.map((c) => c.lead ?? null)).toEqual([
      '不用先读完这份指南。照下面走一遍，你就已经会用了。',
      '左边调参数，右边看结果。任务在后台跑，你可以随时切到别的页面。',
      '不是一张张生成，是按交付物出——上架要的主图、细节图、场景图，勾一遍一起跑完。',
      '操作和生图一样，多了「时长」和「清晰度」两项。',
      '就是你本机那个文件夹，软件只是替你按日期和套图理好了。',
      '积分是这里唯一的计价单位，出图出片都花它。',
      null,
    ])
  })

  it('draw only icons the page has, and no step without a body', () => {
    for (const c of CHAPTERS) {
      expect(ICONS[c.icon], c.key).toBeDefined()
      for (const s of c.steps) expect(s.body.trim(), `${c.key}: ${s.title}`).not.toBe('')
    }
  })

  it('ends with the support contact', () => {
    const last = CHAPTERS[CHAPTERS.length - 1]!
    expect(last.tips[last.tips.length - 1]).toContain('support@lumora.app')
  })
})

describe('chapter names and index', () => {
  it.each([
    ['生图：把一张变成一批', '生图'],
    ['三步出第一张图', '三步出第一张图'],
    ['甲：乙：丙', '甲'],
    ['half:width', 'half:width'],
  ])('%s → %s', (title, name) => expect(chapterName(title)).toBe(name))

  it.each([
    [0, 0],
    [3, 3],
    [6, 6],
    [7, 6],
    [99, 6],
    [-1, 0],
    [2.7, 2],
    [Number.NaN, 0],
  ])('clampChapter(%d) → %d', (i, want) => expect(clampChapter(i)).toBe(want))
})
