// The settings view's sections and the rows its search finds. Each row's
// label and hint are written here once; the sections show them through
// SettingRow by the row's id.
import { hotkeyActions } from './hotkeys'
import { translate } from './i18n'
import { trayParts } from './trayParts'

// Every section's id: a link to a section with a wrong id fails the type check.
export type SectionId =
  | 'general'
  | 'appearance'
  | 'hotkeys'
  | 'tray'
  | 'inbound'
  | 'tun'
  | 'route'
  | 'policy'
  | 'dns'
  | 'test'
  | 'backup'
  | 'logs'
  | 'about'

export interface SectionDef {
  id: SectionId
  label: () => string
  // The navigation heading the section stands under ('' for none).
  group: string
}

export const sections: readonly SectionDef[] = [
  { id: 'general', label: () => translate('常规'), group: 'basic' },
  { id: 'appearance', label: () => translate('外观'), group: 'basic' },
  { id: 'hotkeys', label: () => translate('快捷键'), group: 'basic' },
  { id: 'tray', label: () => translate('托盘菜单'), group: 'basic' },
  { id: 'inbound', label: () => translate('代理端口'), group: 'proxy' },
  { id: 'tun', label: () => translate('TUN 模式'), group: 'proxy' },
  { id: 'route', label: () => translate('分流规则'), group: 'proxy' },
  { id: 'policy', label: () => translate('分组代理'), group: 'proxy' },
  { id: 'dns', label: () => translate('DNS'), group: 'proxy' },
  { id: 'test', label: () => translate('订阅与测试'), group: 'nodes' },
  { id: 'backup', label: () => translate('数据与备份'), group: 'data' },
  { id: 'logs', label: () => translate('日志与诊断'), group: 'data' },
  { id: 'about', label: () => translate('关于'), group: '' },
]

export function groupLabel(group: string): string {
  switch (group) {
    case 'basic':
      return translate('基础')
    case 'proxy':
      return translate('代理')
    case 'nodes':
      return translate('节点')
    case 'data':
      return translate('数据')
    default:
      return ''
  }
}

export interface RowDef {
  id: string
  section: SectionId
  label: () => string
  hint?: () => string
}

const r = (id: string, section: SectionId, label: () => string, hint?: () => string): RowDef => ({ id, section, label, hint })

export const rows: readonly RowDef[] = [
  r('language', 'general', () => translate('语言'), () => 'Language / 語言'),
  r('autoStart', 'general', () => translate('开机自启'), () => translate('登录 Windows 后自动启动')),
  r('autoStartConnect', 'general', () => translate('自启后自动连接'), () => translate('使用上次的节点和路由模式')),
  r('connectOnStart', 'general', () => translate('打开时自动连接'), () => translate('手动启动 Corvane 时自动连接')),
  r('closeToTray', 'general', () => translate('关闭时隐藏到托盘'), () => translate('关闭窗口后代理保持运行')),

  r('theme', 'appearance', () => translate('主题')),
  r('themeStyle', 'appearance', () => translate('配色'), () => translate('双色：标题栏、主按钮和背景用两种颜色')),
  r('accent', 'appearance', () => translate('主题色')),
  r('levels', 'appearance', () => translate('亮度与深度')),
  r('background', 'appearance', () => translate('背景图片'), () => translate('卡片变为半透明，透出图片')),
  r('backgroundOpacity', 'appearance', () => translate('卡片不透明度'), () => translate('越低，透出的图片越多')),
  r('backgroundBlur', 'appearance', () => translate('背景模糊')),
  r('mica', 'appearance', () => translate('Mica 背景'), () => translate('窗口背景透出一点桌面的颜色（Windows 11）')),

  r('systemProxy', 'inbound', () => translate('连接时设置系统代理'), () => translate('TUN 模式下不设置')),
  r('listenAddress', 'inbound', () => translate('监听地址')),
  r('mixedPort', 'inbound', () => translate('混合代理端口'), () => translate('HTTP 与 SOCKS5 共用')),
  r('allowLan', 'inbound', () => translate('允许局域网连接'), () => translate('局域网设备可连接代理端口')),
  r('sniff', 'inbound', () => translate('流量嗅探'), () => translate('从 TLS SNI 与 HTTP Host 识别域名')),

  r('tunEnabled', 'tun', () => translate('启用 TUN'), () => translate('接管所有程序的流量')),
  r('tunService', 'tun', () => translate('服务模式')),
  r('tunStack', 'tun', () => translate('网络栈')),
  r('tunStrictRoute', 'tun', () => translate('严格路由'), () => translate('防止 DNS 泄露')),
  r('tunMtu', 'tun', () => translate('MTU')),
  r('tunExclude', 'tun', () => translate('TUN 排除网段'), () => translate('这些网段绕过 TUN，走系统路由')),
  r('tunFakeIp', 'tun', () => translate('FakeIP'), () => translate('为代理域名分配保留地址')),

  r('routeMode', 'route', () => translate('路由模式')),
  r('routeView', 'route', () => translate('规则样式')),
  r('blockAds', 'route', () => translate('屏蔽广告'), () => translate('拦截广告与跟踪域名，各模式均生效')),
  r('scenes', 'route', () => translate('常用场景'), () => translate('打开即生效')),
  r('rules', 'route', () => translate('我的规则'), () => translate('从上往下匹配，拖动调整顺序')),
  r('ruleSetMirror', 'route', () => translate('规则集镜像'), () => translate('网站分类与 IP 归属地规则集的下载源')),
  r('routeTest', 'route', () => translate('路由测试')),

  r('remoteDns', 'dns', () => translate('远程 DNS'), () => translate('经代理查询')),
  r('directDns', 'dns', () => translate('直连 DNS'), () => translate('节点域名没有单独设置时也用它')),
  r('enableIpv6', 'dns', () => translate('启用 IPv6')),
  r('dnsOverrides', 'dns', () => translate('DNS 复写'), () => translate('按域名指定 DNS 服务器或 IP')),
  r('subDns', 'dns', () => translate('订阅专属 DNS'), () => translate('订阅自带的 DNS，仅用于其节点')),
  r('dnsPath', 'dns', () => translate('DNS 查询路径'), () => translate('从上到下，命中就停')),

  r('subAutoUpdate', 'test', () => translate('自动更新订阅'), () => translate('Corvane 运行期间在后台更新')),
  r('subUpdateByProxy', 'test', () => translate('通过代理更新订阅'), () => translate('仅在已连接时生效')),
  r('trayHiddenGroups', 'test', () => translate('托盘菜单显示的分组'), () => translate('不勾的分组不出现在托盘菜单里')),
  r('subUserAgent', 'test', () => translate('订阅 User-Agent')),
  r('countrySource', 'test', () => translate('节点地区')),
  r('testMode', 'test', () => translate('测延迟方式')),
  r('sortAfterTest', 'test', () => translate('测延迟后的排序')),
  r('testUrl', 'test', () => translate('测试地址')),
  r('testTimeout', 'test', () => translate('超时（毫秒）')),
  r('testConcurrency', 'test', () => translate('并发数')),
  r('speedTestSeconds', 'test', () => translate('单个节点时长'), () => translate('1–60 秒，默认 10 秒')),
  r('speedTestMb', 'test', () => translate('单个节点流量上限'), () => translate('MB，默认 50')),
  r('speedTestUrl', 'test', () => translate('测速文件'), () => translate('留空使用 Cloudflare')),

  r('logLevel', 'logs', () => translate('日志级别'), () => translate('debug 最详细，warn 仅记录异常')),
  r('findProcess', 'logs', () => translate('识别连接进程'), () => translate('在连接页显示发起连接的程序')),
  r('logViewLimit', 'logs', () => translate('日志页最多显示'), () => translate('条数越多越占内存')),
  r('logToFile', 'logs', () => translate('记录日志到文件'), () => translate('每次启动新建一个日志文件')),
  r('logFileMaxMb', 'logs', () => translate('单个文件上限'), () => translate('写满后自动新建文件')),
  r('logKeepDays', 'logs', () => translate('保留时间'), () => translate('启动时清理超期的日志文件')),
  r('logFiles', 'logs', () => translate('日志文件')),

  r('pasteImport', 'hotkeys', () => translate('粘贴导入'), () => translate('仅在窗口内有效，不可修改')),
  ...hotkeyActions.map((a) => r(`hotkey-${a.id}`, 'hotkeys', a.label, a.hint)),
  r('trayStatus', 'tray', () => translate('连接状态与开关'), () => translate('始终显示')),
  ...trayParts.map((p) => r(`tray-${p.id}`, 'tray', p.label, p.hint)),
  r('dataDir', 'backup', () => translate('数据目录')),
  r('backup', 'backup', () => translate('备份'), () => translate('加密后的备份可以在 Corvane Android 版中导入')),
  r('encryption', 'backup', () => translate('加密保存节点和订阅'), () => translate('防止 profiles.json 被直接读取')),
  r('checkUpdate', 'about', () => translate('检查更新')),
  r('updateMode', 'about', () => translate('自动检查更新'), () => translate('每天检查一次，有新版本时询问是否下载')),
]

export function rowDef(id: string): RowDef | undefined {
  return rows.find((x) => x.id === id)
}

export function sectionDef(id: string): SectionDef | undefined {
  return sections.find((s) => s.id === id)
}

export interface SearchHit {
  section: SectionDef
  row?: RowDef
}

export const maxSearchHits = 40

// Rows whose label (without trailing question marks) followed by the
// hint contains the query; a section without such rows matches by its own
// label.
export function searchSettings(query: string): SearchHit[] {
  const q = query.trim().toLowerCase()
  if (!q) return []
  const hits: SearchHit[] = []
  for (const section of sections) {
    const own = rows.filter((row) => row.section === section.id)
    const found = own.filter((row) => {
      const label = row.label().replace(/[?？]+$/u, '')
      return (label + (row.hint?.() ?? '')).toLowerCase().includes(q)
    })
    if (found.length) hits.push(...found.map((row) => ({ section, row })))
    else if (section.label().toLowerCase().includes(q)) hits.push({ section })
  }
  return hits.slice(0, maxSearchHits)
}
