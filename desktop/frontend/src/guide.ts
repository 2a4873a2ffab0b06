// The beginner's guide: seven short chapters, each a few numbered steps and tips, written the
// way one would explain the program to a colleague sitting next to you.

export interface GuideStep {
  title: string
  body: string
}

export interface GuideChapter {
  key: string
  icon: string
  title: string
  lead?: string
  steps: GuideStep[]
  tips: string[]
}

export const SUPPORT_EMAIL = 'support@lumora.app'

export const CHAPTERS: readonly GuideChapter[] = [
  {
    key: 'start',
    icon: 'sparkle',
    title: '三步出第一张图',
    lead: '不用先读完这份指南。照下面走一遍，你就已经会用了。',
    steps: [
      {
        title: '在「生图」页写一句你想要的画面',
        body: '用大白话写就行，比如「一只橘猫坐在窗台上，逆光」。不知道写什么，点一个示例；只想到几个词，写下来再点「扩写」。',
      },
      {
        title: '看一眼按钮上的价格，再点生成',
        body: '生成按钮上写着这一次要花多少积分。一次最多出 100 张，数量改了，价格跟着变。',
      },
      {
        title: '出图不用另存',
        body: '结果自动存到本机的下载目录，按日期分好文件夹。以后到「素材」页按日期就能找到。',
      },
    ],
    tips: ['在提示词框里按 Ctrl + Enter 直接生成。', '模型、提示词和数量关掉软件也记得，下次打开还在。'],
  },
  {
    key: 'image',
    icon: 'image',
    title: '生图：把一张变成一批',
    lead: '左边调参数，右边看结果。任务在后台跑，你可以随时切到别的页面。',
    steps: [
      { title: '模型', body: '不同模型的画风、速度和价格都不一样，换一个试试就知道。标着「必填」的模型要先放一张参考图。' },
      { title: '比例', body: '鼠标停在比例上，会告诉你哪些平台用这个比例，比如竖屏短视频用 9:16。' },
      { title: '参考图', body: '把图片拖进来，或者复制以后在页面上按 Ctrl + V，它就成了参考图。' },
      {
        title: '出图之后',
        body: '满意的那张点「再来 4 张」接着出，点「继续改」拿它当参考图再改，也能把当时的参数一键填回去。失败的那张点一下就重试。',
      },
    ],
    tips: [
      '只想改画面里的一小块，用画笔把那块涂出来，再写要改成什么。',
      '商品图的几个小工具和普通生成一样收费，价格你确认了才会开始。',
      '要一次导出很多张，进导出模式勾选好，一起导出。',
    ],
  },
  {
    key: 'templates',
    icon: 'grid',
    title: '套图：一个商品，一次出一整套',
    lead: '不是一张张生成，是按交付物出——上架要的主图、细节图、场景图，勾一遍一起跑完。',
    steps: [
      { title: '左边挑行业', body: '每个行业都配好了一份清单，照着平台上架要的图来。' },
      {
        title: '传商品图片，再用一句话描述它',
        body: '商品照片就是素材本身，出来的图里商品以它为准。再用一句话说清它是什么，比如「白色陶瓷马克杯，350 毫升」。',
      },
      {
        title: '勾掉不要的，数量随便改',
        body: '每一项都写着为什么要这张、用什么比例、花多少积分，底部是这一整套的总价。',
      },
      { title: '点「出这一套」', body: '整套放进一个单独的文件夹，不和平时的图混在一起。' },
    ],
    tips: [
      '想改清单，点「复制到我的模板」，在副本上随便改。',
      '提示词里写 {红色|蓝色|黑色}，会展开成三张，每张一种颜色。',
      '上一套的缩略图就显示在清单下面。',
    ],
  },
  {
    key: 'video',
    icon: 'video',
    title: '视频：慢，也贵，先出短的',
    lead: '操作和生图一样，多了「时长」和「清晰度」两项。',
    steps: [
      { title: '先出 5 秒', body: '价格由清晰度加时长决定。先出 5 秒看看效果，满意了再出长的。' },
      {
        title: '参考图决定画面从哪开始',
        body: '放一张参考图，视频就从这个画面开始动。支持首尾帧的模型，第一张是开头，第二张是结尾。',
      },
      { title: '交上去就可以走开', body: '一条视频要跑好几分钟。交上去以后去干别的，顶栏会显示「N 个任务进行中」。' },
    ],
    tips: ['视频没出来之前关掉软件，这边就拿不到这条结果了，不过服务器那边照样会做完。'],
  },
  {
    key: 'library',
    icon: 'folder',
    title: '素材：出过的东西都在这',
    lead: '就是你本机那个文件夹，软件只是替你按日期和套图理好了。',
    steps: [
      { title: '找', body: '按提示词和模型名搜索，也可以只看图片或只看视频。' },
      { title: '挑', body: '多选以后批量导出；一套图点「选整套」就全选上了。' },
      { title: '改尺寸', body: '选好图，挑一个平台尺寸，在本机直接做出来，不花积分。' },
      {
        title: '清',
        body: '删除有两种：放进回收站，或者彻底删掉。删掉的文件还能重新下载回来，不会再扣积分。',
      },
    ],
    tips: [
      '点「打开目录」直接去本机那个文件夹。',
      '改尺寸只缩小；原图比目标小、只能放大的，做完会提醒你。',
      '服务器上的结果放久了会过期，过期的就再也下载不回来了。',
    ],
  },
  {
    key: 'credits',
    icon: 'coin',
    title: '积分：怎么来，怎么花',
    lead: '积分是这里唯一的计价单位，出图出片都花它。',
    steps: [
      { title: '每天签到领一次', body: '顶栏的「签到领积分」每天点一次，积分马上到账。' },
      {
        title: '兑换码充值',
        body: '点顶栏的「充值」，把兑换码粘贴进去点「立即兑换」，积分马上加上。没有兑换码，那里也能去买。',
      },
      {
        title: '花多少事先都写着',
        body: '每次提交前，按钮上都写着要花多少积分。生成失败不花钱，先扣下的积分会退回来。',
      },
    ],
    tips: ['「充值」里的充值记录能看到每一笔进账。'],
  },
  {
    key: 'settings',
    icon: 'settings',
    title: '还有几件小事',
    steps: [
      { title: '换存放位置', body: '在「设置」的「存储」里点「更改」，以后的结果就存到新位置，已经存下的不动。' },
      { title: '深色 / 浅色', body: '顶栏右边的按钮随时切换；设置页里还能换主色。' },
      {
        title: '更新',
        body: '有新版本时，一打开软件就会问你。更新会重启软件，正在跑的任务会中断，最好等它们跑完再装。',
      },
    ],
    tips: ['每一项设置改了就自动保存，没有保存按钮。', `遇到问题或者有想法，写信到 ${SUPPORT_EMAIL}，我们会回。`],
  },
]

/** The chapter list's short name: the title up to its first full-width colon. */
export function chapterName(title: string): string {
  const at = title.indexOf('：')
  return at < 0 ? title : title.slice(0, at)
}

/** A chapter index kept inside the chapters (0 for anything that is not a number). */
export function clampChapter(i: number, count = CHAPTERS.length): number {
  const n = Math.trunc(Number(i))
  if (!Number.isFinite(n) || n < 0) return 0
  return Math.min(n, Math.max(0, count - 1))
}
