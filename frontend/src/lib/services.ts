// The services a rule can name, the website categories a geosite value
// picks from, and the regions of a geoip value.
import { regionChoices as countryRegions } from './countries'
import { currentLanguage, translate } from './i18n'
import type { PickChoice } from './multiPick'

export interface Service {
  id: string
  name: () => string
  // The website-category rule sets of the service.
  sets: string[]
}

const own = (id: string, name: string, set = id): Service => ({ id, name: () => name, sets: [set] })

export const services: readonly Service[] = [
  own('chatgpt', 'ChatGPT', 'openai'),
  own('claude', 'Claude', 'anthropic'),
  own('gemini', 'Gemini', 'google-gemini'),
  own('perplexity', 'Perplexity'),
  own('copilot', 'GitHub Copilot', 'github-copilot'),
  own('poe', 'Poe'),
  own('grok', 'Grok', 'xai'),
  own('youtube', 'YouTube'),
  own('netflix', 'Netflix'),
  own('disney', 'Disney+'),
  own('primevideo', 'Prime Video'),
  own('hbo', 'HBO Max'),
  own('tiktok', 'TikTok'),
  own('spotify', 'Spotify'),
  own('twitch', 'Twitch'),
  own('telegram', 'Telegram'),
  own('twitter', 'Twitter / X'),
  own('instagram', 'Instagram'),
  own('facebook', 'Facebook'),
  own('whatsapp', 'WhatsApp'),
  own('discord', 'Discord'),
  own('reddit', 'Reddit'),
  own('line', 'LINE'),
  own('google', 'Google'),
  own('github', 'GitHub'),
  own('microsoft', 'Microsoft'),
  own('apple', 'Apple'),
  own('amazon', 'Amazon'),
  own('paypal', 'PayPal'),
  own('dropbox', 'Dropbox'),
  own('notion', 'Notion'),
  own('wikipedia', 'Wikipedia', 'wikimedia'),
  own('docker', 'Docker'),
  { id: 'steam', name: () => translate('Steam 商店 / 社区'), sets: [] },
  { id: 'steam-download', name: () => translate('Steam 下载'), sets: [] },
  own('epic', 'Epic Games', 'epicgames'),
  own('playstation', 'PlayStation'),
  own('xbox', 'Xbox'),
  own('nintendo', 'Nintendo'),
  own('blizzard', 'Blizzard'),
  own('ea', 'EA'),
  { id: 'bilibili', name: () => translate('哔哩哔哩'), sets: ['bilibili'] },
  { id: 'tencent', name: () => translate('微信 / QQ'), sets: ['tencent'] },
  { id: 'alibaba', name: () => translate('淘宝 / 支付宝'), sets: ['alibaba'] },
  { id: 'douyin', name: () => translate('抖音'), sets: ['douyin'] },
  { id: 'netease', name: () => translate('网易 / 网易云音乐'), sets: ['netease'] },
  { id: 'baidu', name: () => translate('百度'), sets: ['baidu'] },
  { id: 'xiaohongshu', name: () => translate('小红书'), sets: ['xiaohongshu'] },
  { id: 'iqiyi', name: () => translate('爱奇艺'), sets: ['iqiyi'] },
  { id: 'zhihu', name: () => translate('知乎'), sets: ['zhihu'] },
  { id: 'jd', name: () => translate('京东'), sets: ['jd'] },
]

export function serviceName(id: string | undefined): string {
  return services.find((s) => s.id === id)?.name() ?? ''
}

// The website categories: the common ones first, then every service's
// rule sets not listed yet.
export function geositeChoices(): PickChoice[] {
  const list: PickChoice[] = [
    { value: 'google', label: 'Google' },
    { value: 'youtube', label: 'YouTube' },
    { value: 'openai', label: 'OpenAI / ChatGPT' },
    { value: 'anthropic', label: 'Claude (Anthropic)' },
    { value: 'google-gemini', label: 'Gemini' },
    { value: 'category-ai-!cn', label: translate('AI 服务（境外）') },
    { value: 'telegram', label: 'Telegram' },
    { value: 'github', label: 'GitHub' },
    { value: 'microsoft', label: 'Microsoft' },
    { value: 'azure', label: 'Azure' },
    { value: 'netflix', label: 'Netflix' },
    { value: 'disney', label: 'Disney+' },
    { value: 'spotify', label: 'Spotify' },
    { value: 'twitter', label: 'Twitter / X' },
    { value: 'facebook', label: 'Facebook' },
    { value: 'instagram', label: 'Instagram' },
    { value: 'tiktok', label: 'TikTok' },
    { value: 'apple', label: 'Apple' },
    { value: 'steam', label: 'Steam' },
    { value: 'bilibili', label: translate('哔哩哔哩') },
    { value: 'cn', label: translate('中国大陆网站') },
    { value: 'geolocation-!cn', label: translate('境外网站') },
    { value: 'category-ads-all', label: translate('广告域名') },
  ]
  for (const s of services) {
    for (const set of s.sets) {
      if (!list.some((c) => c.value === set)) list.push({ value: set, label: s.name(), keywords: [s.id] })
    }
  }
  return list
}

// The regions of a geoip value, and the addresses of the local network.
export function regionChoices(): PickChoice[] {
  return [...countryRegions(currentLanguage()), { value: 'private', label: translate('局域网地址'), keywords: ['lan', 'private'] }]
}
