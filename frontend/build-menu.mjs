// Builds the tray menu page into dist/menu.html: one HTML text with its
// style and its script inline, as the program carries and serves it. The
// marker /*FONTS*/ stays for the program to fill in.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { build } from 'vite'

const here = new URL('.', import.meta.url).pathname
const out = await build({
  configFile: false,
  logLevel: 'warn',
  root: here,
  build: {
    write: false,
    minify: true,
    lib: { entry: `${here}src/traymenu/menu.ts`, formats: ['iife'], name: 'corvaneTrayMenu', fileName: () => 'menu.js' },
  },
})
const outputs = (Array.isArray(out) ? out : [out]).flatMap((o) => o.output)
const chunk = outputs.find((o) => o.type === 'chunk')
if (!chunk || outputs.length !== 1) throw new Error(`want one script, got ${outputs.length} files`)
const script = chunk.code
if (/<\/script/i.test(script)) throw new Error('the menu script must not hold "</script"')
const template = readFileSync(`${here}src/traymenu/menu.html`, 'utf8')
if (!template.includes('/*SCRIPT*/') || !template.includes('/*FONTS*/')) throw new Error('menu.html lost a marker')
mkdirSync(`${here}dist`, { recursive: true })
writeFileSync(`${here}dist/menu.html`, template.split('/*SCRIPT*/').join(script))
