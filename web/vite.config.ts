/// <reference types="vitest/config" />
import { defineConfig, loadEnv } from 'vite'
import vue from '@vitejs/plugin-vue'

// The server embeds dist/ and answers index.html for every non-API path,
// so assets must resolve from the root and live under /assets.
export default defineConfig(({ mode }) => {
  // HOSTDECK_URL (shell or .env.local) points the dev server at a running
  // hostdeck instance for /api calls.
  const env = loadEnv(mode, '.', 'HOSTDECK_')
  return {
    base: '/',
    plugins: [vue()],
    build: {
      outDir: 'dist',
      assetsDir: 'assets',
      emptyOutDir: true,
    },
    server: {
      proxy: {
        '/api': {
          target: env.HOSTDECK_URL || 'http://127.0.0.1:18080',
          changeOrigin: true,
        },
      },
    },
    test: {
      environment: 'node',
      include: ['src/**/*.test.ts'],
    },
  }
})
