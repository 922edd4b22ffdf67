// Where the about section's links and component entries lead.
import { translate } from './i18n'

const repo = 'https://github.com/Halvick/Corvane'

export const aboutLinks = [
  { id: 'site', label: () => translate('官网'), url: 'https://halvick.github.io/Corvane/' },
  { id: 'source', label: () => translate('源代码'), url: repo },
  { id: 'channel', label: () => translate('频道'), url: 'https://t.me/corvane' },
  { id: 'issues', label: () => translate('问题反馈'), url: `${repo}/issues` },
  { id: 'releases', label: () => translate('更新日志'), url: `${repo}/releases` },
]

export const components = [
  { name: () => 'sing-box', role: () => translate('代理内核'), licence: () => 'GPL-3.0', url: 'https://github.com/SagerNet/sing-box' },
  { name: () => translate('上游项目'), role: () => translate('Corvane 由它发展而来'), licence: () => 'GPL-3.0', url: `${repo}#credits` },
  { name: () => 'WebView2', role: () => translate('窗口外壳'), licence: () => 'MIT', url: `${repo}/tree/main/src/shell` },
  { name: () => 'Vue', role: () => translate('界面框架'), licence: () => 'MIT', url: 'https://github.com/vuejs/core' },
  { name: () => 'sing-geosite / sing-geoip', role: () => translate('规则集'), licence: () => translate('见上游仓库'), url: 'https://github.com/SagerNet/sing-geosite' },
  { name: () => 'Noto Sans SC', role: () => translate('界面字体'), licence: () => 'OFL-1.1', url: 'https://github.com/notofonts/noto-cjk' },
  { name: () => 'Twemoji Country Flags', role: () => translate('国旗字体'), licence: () => 'CC-BY-4.0', url: 'https://github.com/talkjs/country-flag-emoji-polyfill' },
  { name: () => 'systray', role: () => translate('托盘图标'), licence: () => 'Apache-2.0', url: `${repo}/tree/main/src/tray` },
]
