/// <reference types="vitest/config" />
import { defineConfig, loadEnv, type Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'
import { build } from 'esbuild'
import { fileURLToPath } from 'node:url'

// Inlines src/boot/theme-boot.ts into the head of index.html as a classic script, so the saved theme applies
// before the first paint (a module script would run after it).
function themeBoot(): Plugin {
  const entry = fileURLToPath(new URL('./src/boot/theme-boot.ts', import.meta.url))
  return {
    name: 'hostdeck-theme-boot',
    async transformIndexHtml() {
      const out = await build({
        entryPoints: [entry],
        bundle: true,
        write: false,
        format: 'iife',
        minify: true,
        target: 'es2019',
      })
      return [{ tag: 'script', children: out.outputFiles[0].text.trim(), injectTo: 'head-prepend' }]
    },
  }
}

// The server embeds dist/ and answers index.html for every non-API path,
// so assets must resolve from the root and live under /assets.
export default defineConfig(({ mode }) => {
  // HOSTDECK_URL (shell or .env.local) points the dev server at a running
  // hostdeck instance for /api and /ws calls.
  const env = loadEnv(mode, '.', 'HOSTDECK_')
  const target = env.HOSTDECK_URL || 'http://127.0.0.1:18080'
  return {
    base: '/',
    plugins: [vue(), themeBoot()],
    build: {
      // ES2022 as written: lowering logical assignment (es2020 and older) miscompiles a `||=` inside
      // xterm.js's mode query, which then throws and stops the terminal's parser for good. The window's
      // WebKitGTK (2.50) and Debian's chromium run ES2022 natively.
      target: 'es2022',
      outDir: 'dist',
      assetsDir: 'assets',
      emptyOutDir: true,
      chunkSizeWarningLimit: 1200,
    },
    server: {
      proxy: {
        // The server refuses requests from other origins; present the proxied ones as its own.
        '/api': {
          target,
          changeOrigin: true,
          configure: (proxy) => proxy.on('proxyReq', (req) => req.setHeader('origin', target)),
        },
        '/ws': {
          target,
          changeOrigin: true,
          ws: true,
          configure: (proxy) => proxy.on('proxyReqWs', (req) => req.setHeader('origin', target)),
        },
      },
    },
    test: {
      environment: 'node',
      include: ['src/**/*.test.ts'],
      // The suite runs at a low priority beside the C++ suites in the test command: the deadline for one
      // test is set for a busy machine (the heaviest take 1-2 s alone and several times that there).
      testTimeout: 30000,
    },
  }
})
