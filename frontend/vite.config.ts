import vue from '@vitejs/plugin-vue'
import type { Plugin } from 'vite'
import { defineConfig } from 'vitest/config'

// The desktop hosts serve a fixed tree embedded in the program: one script,
// one style sheet, every asset a file of its own.
function fixedTree(): Plugin {
  return {
    name: 'corvane-fixed-tree',
    generateBundle(_options, bundle) {
      const chunks = Object.values(bundle).filter((f) => f.type === 'chunk')
      const styles = Object.values(bundle).filter((f) => f.fileName.endsWith('.css'))
      for (const c of chunks) {
        if (c.type === 'chunk' && c.dynamicImports.length > 0) this.error(`${c.fileName}: dynamic imports are not allowed`)
      }
      if (chunks.length !== 1) this.error(`want one script, got ${chunks.length}`)
      if (styles.length > 1) this.error(`want one style sheet, got ${styles.length}`)
    },
  }
}

export default defineConfig({
  base: '/',
  plugins: [vue(), fixedTree()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      output: {
        // The tray menu takes its font faces from the sheet named index-*.css.
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith('.css')) ? 'assets/index-[hash][extname]' : 'assets/[name]-[hash][extname]',
      },
    },
  },
  server: {
    // The dictionary files live in data/i18n beside the back end's code.
    fs: { allow: ['..'] },
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts'],
    // A busy machine may take seconds to load a suite; waits are on events.
    testTimeout: 60_000,
  },
})
