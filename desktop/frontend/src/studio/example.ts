// The built-in storyboard the writing stage yields, and the premise "用示例" puts in the
// script box: a short family drama of three characters (the mother is only heard), three
// places, two props and eight shots, five of them speaking.

export interface BoardAsset {
  name: string
  desc: string
  prompt: string
}

export interface BoardShot {
  index: number
  description: string
  imagePrompt: string
  videoPrompt: string
  characters: string[]
  props: string[]
  scene: string
  /** speaker, full-width colon, line; or "" */
  dialogue: string
  dialogues: { speaker: string; line: string }[]
  duration: number
}

export interface Storyboard {
  title: string
  summary: string
  styleAnchor: string
  characters: BoardAsset[]
  scenes: BoardAsset[]
  props: BoardAsset[]
  shots: BoardShot[]
  narration: string
}

export const EXAMPLE_PREMISE =
  '在城里打拼多年的女儿林晚回到乡下老屋，想劝独居的父亲把房子卖掉，跟她进城生活。父亲一声不吭。' +
  '收拾旧物时，她翻出母亲生前用过的一台录音机，里面还留着母亲的声音。那天傍晚，父女俩坐在院子里，终于说出了藏了多年的话。'

const STYLE = '电影感写实，暖色调，胶片颗粒，35mm 镜头，自然光'

const character = (name: string, desc: string, look: string): BoardAsset => ({
  name,
  desc,
  prompt: `${STYLE}，${look}，角色三视图设定（正面、侧面、背面）加面部特写，纯白背景，表情平静，站姿`,
})
const scene = (name: string, desc: string, look: string): BoardAsset => ({
  name,
  desc,
  prompt: `${STYLE}，${look}，广角全景，无人物`,
})
const prop = (name: string, desc: string, look: string): BoardAsset => ({
  name,
  desc,
  prompt: `${STYLE}，${look}，特写，纯白背景`,
})

function shot(
  index: number,
  scene: string,
  who: string,
  props: string[],
  picture: string,
  motion: string,
  speaker = '',
  line = '',
): BoardShot {
  return {
    index,
    description: picture,
    imagePrompt: picture,
    videoPrompt: motion,
    characters: [who],
    props,
    scene,
    dialogue: line ? `${speaker}：${line}` : '',
    dialogues: line ? [{ speaker, line }] : [],
    duration: 5,
  }
}

export function exampleStoryboard(): Storyboard {
  return {
    title: '老屋',
    summary: '女儿回乡劝父亲卖掉老屋，一盘母亲留下的录音让父女和解。',
    styleAnchor: STYLE,
    characters: [
      character('林晚', '二十八岁的女儿，在城里做设计，利落短发', '二十八岁中国女性，利落短发，米色风衣，牛仔裤'),
      character('林父', '六十岁的父亲，独居老屋，话少手巧', '六十岁中国男性，花白平头，深蓝旧夹克，布鞋'),
      character('母亲', '已经过世的母亲，只在录音里出声', '五十岁中国女性，温和笑容，碎花衬衫，齐耳短发'),
    ],
    scenes: [
      scene('火车站台', '县城小站的站台，傍晚', '县城小火车站站台，绿皮火车，傍晚的斜阳'),
      scene('老屋院子', '青砖老屋的院子，一棵柿子树', '乡下青砖老屋的院子，柿子树，晾衣绳，石磨'),
      scene('堂屋', '老屋的堂屋，旧家具', '老屋堂屋，八仙桌，旧木柜，墙上挂着老挂历'),
    ],
    props: [
      prop('旧录音机', '母亲用过的卡带录音机', '九十年代的银色卡带录音机，边角磨损'),
      prop('全家福相框', '褪色的全家福', '木质相框里一张褪色的三口之家合影'),
    ],
    shots: [
      shot(1, '火车站台', '林晚', [], '林晚拖着行李箱走下绿皮火车，抬头望向远处的村子', '林晚拖着行李箱走下火车，镜头缓缓推近她的侧脸'),
      shot(2, '老屋院子', '林父', [], '林父站在院门口，手里还拿着锅铲', '林父转过身，看见女儿，愣了一下', '林父', '回来了？饭在锅里热着。'),
      shot(3, '堂屋', '林晚', ['全家福相框'], '林晚坐在八仙桌旁，手边放着全家福', '林晚低头摩挲相框，迟疑着开口', '林晚', '爸，这房子……我们还是卖了吧。'),
      shot(4, '堂屋', '林父', [], '林父沉默着，用抹布一遍遍擦桌子', '林父放慢擦桌子的手，始终没有抬头'),
      shot(5, '堂屋', '林晚', ['旧录音机'], '林晚拉开旧木柜的抽屉，发现一台旧录音机', '林晚拿起录音机，吹掉上面的灰'),
      shot(6, '堂屋', '林晚', ['旧录音机'], '林晚按下播放键，录音机里传出母亲的声音', '林晚听着录音，眼眶慢慢红了', '母亲', '晚晚，等你长大了，这屋子就是你的家。'),
      shot(7, '老屋院子', '林父', ['全家福相框'], '林父坐在柿子树下，捧着全家福', '林父望着相片，轻声说话', '林父', '你妈说过，房子在，家就在。'),
      shot(8, '老屋院子', '林晚', [], '夕阳下，林晚在父亲身边坐下', '林晚把头靠在父亲肩上，镜头拉远到整个院子', '林晚', '爸，我不卖了。明年开春，我们一起把院子修一修。'),
    ],
    narration:
      '有些房子，装的不只是家具。林晚回来，是为了把老屋卖掉；父亲不说话，是因为他守着的从来不是砖瓦。' +
      '一台旧录音机里，母亲的声音还在。那天傍晚，柿子树下，父女俩第一次把心里话说完。',
  }
}
