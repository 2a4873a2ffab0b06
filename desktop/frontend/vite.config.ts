import { defineConfig, type Plugin } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

// `vite dev` injects its styles inline and has no native server behind it: relax the page's
// policy for the dev server only. The built page keeps the strict one.
function devPolicy(): Plugin {
  return {
    name: 'lumora-dev-policy',
    apply: 'serve',
    transformIndexHtml(html) {
      return html
        .replace("style-src 'self'", "style-src 'self' 'unsafe-inline'")
        .replace("connect-src 'self'", "connect-src 'self' ws:")
    },
  }
}

// One index.html, one script, one style sheet: the native build embeds exactly these files.
export default defineConfig({
  plugins: [vue(), devPolicy()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 100000,
    rolldownOptions: {
      output: {
        codeSplitting: false,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
    reporters: ['default', ['./test-summary.ts', { label: 'page unit' }]],
  },
})
