// The local prompt enhancer: adds light, lens and detail phrases that the text does not name
// yet, picked by a hash of the text so the same text always gets the same suggestion. Nothing
// leaves the machine.

export interface Enhanced {
  original: string
  enhanced: string
}

interface Category {
  name: string
  triggers: string[]
  light: string[]
  lens: string[]
  detail: string[]
  finish: string
}

const split = (cell: string) => cell.split(' / ')
const words = (cell: string) => cell.split(' ')

function category(name: string, triggers: string, light: string, lens: string, detail: string, finish: string): Category {
  return { name, triggers: triggers ? words(triggers) : [], light: split(light), lens: split(lens), detail: split(detail), finish }
}

export const CATEGORIES: readonly Category[] = [
  category(
    'anime',
    '动漫 二次元 插画 漫画 赛璐璐 厚涂 立绘 Q版 异世界 魔法 精灵 机甲 和风 国风 水墨 像素风 手办',
    '通透的动漫光影，高光形状明确 / 逆光透光的发丝与衣角 / 氛围光斑与体积光',
    '构图有张力，视线引向主体 / 仰视英雄构图 / 居中对称构图',
    '线条干净，上色层次分明 / 配色统一，主色调明确 / 细节装饰丰富但不杂乱',
    '高质量插画',
  ),
  category(
    'person',
    '人像 人物 少女 女孩 男孩 女人 男人 老人 孩子 模特 肖像 头像 美女 帅哥 씨 写真 全身 半身',
    '柔和的窗边侧光，肤色通透 / 轮廓逆光配正面补光，发丝边缘发亮 / 影棚大柔光箱，肤色均匀无油光 / 黄昏暖调斜射光，脸部立体',
    '85mm 人像镜头，背景奶油般虚化 / 50mm 平视，自然透视 / 35mm 环境人像，人景各半',
    '皮肤质感真实保留毛孔细节 / 眼神光清晰，视线有焦点 / 发丝根根分明，衣物褶皱自然',
    '专业人像摄影',
  ),
  category(
    'food',
    '菜 面 饭 汤 肉 鱼 虾 蛋糕 甜品 咖啡 奶茶 饮 火锅 烧烤 寿司 披萨 汉堡 小吃 美食 食物 早餐 午餐 晚餐',
    '明亮的顶部漫射光，色泽饱满 / 侧逆光勾出热气和油亮边缘 / 暖黄店灯氛围光，有烟火气',
    '45 度俯拍经典机位 / 90 度顶拍，平面构图 / 微距怼近，只留主菜清晰',
    '酱汁高光与食材纹理清晰 / 热气可见，新鲜出锅的状态 / 配色以暖色为主，勾起食欲',
    '商业美食摄影',
  ),
  category(
    'product',
    '杯 瓶 盒 鞋 包 表 手机 耳机 电脑 键盘 化妆 口红 精华 香水 产品 商品 家具 沙发 椅 灯具 数码 机器',
    '影棚柔光箱布光，高光干净不过曝 / 单侧硬光拉出戏剧性投影 / 环形光均匀照明，色彩还原准确',
    '正面居中构图，商品占画面七成 / 45 度侧角展示体积感 / 微距特写材质与做工',
    '材质高光与纹理锐利可辨 / 背景干净留白，便于后期排版 / 带自然落地投影，不悬浮',
    '商业产品摄影',
  ),
  category(
    'scene',
    '街道 城市 夜景 山 海 湖 天空 云 森林 沙漠 雪 日出 日落 星空 风景 建筑 桥 巷 田野 草原 夕阳',
    '黄金时刻低角度阳光，长影拉出层次 / 蓝调时刻的冷暖灯光对比 / 雨后湿润反光，色彩浓郁',
    '广角大场景，前景中景远景分明 / 长焦压缩，层峦叠嶂 / 低机位仰拍，天空占三分之二',
    '大气透视带来纵深感 / 画面有明确的视觉引导线 / 远处细节保留，不糊成色块',
    '风光摄影大片',
  ),
  category(
    'animal',
    '猫 狗 鸟 兔 马 鹿 狐 熊猫 老虎 狮 宠物 动物 金鱼 仓鼠',
    '柔和自然光，毛发有光泽 / 逆光勾出毛茸茸的轮廓 / 清晨侧光，眼睛明亮有神',
    '与动物平视的低机位 / 长焦抓拍，背景全虚 / 特写脸部，胡须清晰',
    '毛发质感根根分明 / 眼神灵动，有情绪 / 动作自然抓拍感',
    '动物摄影',
  ),
]

export const GENERIC: Category = category(
  'generic',
  '',
  '柔和的自然侧光 / 电影感冷暖对比布光 / 清晨薄雾的漫射光，空气感 / 硬光顶照，投影明确',
  '35mm 广角，轻微透视 / 85mm 中长焦，压缩空间 / 低机位仰拍，主体高大',
  '材质纹理清晰可辨 / 边缘光把主体从背景分离 / 构图留白，主体在三分点',
  '高清细节',
)

export const VIDEO_MOTION = '镜头缓慢推进，主体有轻微自然动态'

const LIGHT_WORDS = ['光', '照明', '明暗', '阴影', '曝光', '亮', '昏暗']
const LENS_WORDS = ['mm', '镜头', '广角', '长焦', '微距', '俯拍', '仰拍', '平视', '特写', '全景', '构图', '景深', '机位', '视角']
const DETAIL_WORDS = ['质感', '纹理', '细节', '清晰', '锐利', '分辨率', '高清', '4k', '2k']

/** 32-bit FNV-1a over the UTF-16 code units, read as a signed number, absolute value. */
export function fnv1a(text: string): number {
  let h = 2166136261
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i)
    h = Math.imul(h, 16777619)
  }
  return Math.abs(h | 0)
}

export function categoryOf(text: string): Category {
  return CATEGORIES.find((c) => c.triggers.some((w) => text.includes(w))) ?? GENERIC
}

/** The enhancement itself, without the wait. Throws for a blank text. */
export function enhanceText(text: string, kind: string, index = 0): Enhanced {
  const t = String(text ?? '').trim()
  if (!t) throw new Error('先写点什么')
  const cat = categoryOf(t)
  const pick = (list: string[], salt: string) => list[(fnv1a(t + salt) + 7 * index) % list.length]!
  const has = (list: string[], hay: string) => list.some((w) => hay.includes(w))
  const parts = [t]
  if (!has(LIGHT_WORDS, t)) parts.push(pick(cat.light, 'L'))
  if (!has(LENS_WORDS, t)) parts.push(pick(cat.lens, 'C'))
  if (!has(DETAIL_WORDS, t.toLowerCase())) parts.push(pick(cat.detail, 'D'))
  if (kind === 'video') parts.push(VIDEO_MOTION)
  if (parts.length === 1) return { original: t, enhanced: t }
  parts.push(cat.finish)
  return { original: t, enhanced: parts.join('，') }
}

/** Waits a random 220 to 480 ms like a real call would, then enhances. */
export async function enhancePrompt(
  text: string,
  kind: string,
  index = 0,
  wait: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms)),
): Promise<Enhanced> {
  await wait(220 + Math.random() * 260)
  return enhanceText(text, kind, index)
}

/** How a history entry is listed: its first non-blank line and the count of further ones. */
export function historyEntry(text: string): { first: string; more: number } {
  const lines = String(text ?? '')
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== '')
  return { first: lines[0] ?? '', more: Math.max(0, lines.length - 1) }
}
