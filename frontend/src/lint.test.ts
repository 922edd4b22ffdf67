// @vitest-environment node
// The lint configuration refuses v-html: no text from the program may be
// read as markup.
import { ESLint } from 'eslint'
import { beforeAll, describe, expect, it } from 'vitest'

const cwd = new URL('..', import.meta.url).pathname

let eslint: ESLint

async function problems(code: string): Promise<string[]> {
  const [result] = await eslint.lintText(code, { filePath: `${cwd}src/components/Probe.vue` })
  return (result?.messages ?? []).map((m) => `${m.ruleId}`)
}

// Loading the plug-ins takes seconds on a busy machine; that is no failure.
describe('lint', { timeout: 120_000 }, () => {
  beforeAll(() => {
    eslint = new ESLint({ cwd })
  })

  it('refuses v-html', async () => {
    const code = '<script setup lang="ts">\nconst name: string = "<b>x</b>"\n</script>\n<template><p v-html="name"></p></template>\n'
    expect(await problems(code)).toContain('vue/no-v-html')
  })

  it('takes the same template with text interpolation', async () => {
    const code = '<script setup lang="ts">\nconst name: string = "<b>x</b>"\n</script>\n<template><p>{{ name }}</p></template>\n'
    expect(await problems(code)).toEqual([])
  })
})
