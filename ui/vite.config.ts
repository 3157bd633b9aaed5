/// <reference types="vitest/config" />
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import preact from '@preact/preset-vite';
import tailwindcss from '@tailwindcss/vite';

// The maker's documentation and marketplace origins come from the same build
// settings the native side uses (config/app.json "hosts"); an environment
// variable of the CMake setting's name overrides a default, as -D does there.
const appJson = JSON.parse(readFileSync(fileURLToPath(new URL('../config/app.json', import.meta.url)), 'utf8')) as {
  hosts: Record<string, string>;
};

function origin(envName: string, key: string): string {
  const value = process.env[envName] || appJson.hosts[key];
  // open_link only accepts a bare https origin: no path, no trailing slash,
  // lower-case host. Refuse to build a panel whose links would be refused.
  if (typeof value !== 'string' || !/^https:\/\/[a-z0-9-]+(\.[a-z0-9-]+)*$/.test(value)) {
    throw new Error(`${envName}: not a bare https origin: ${String(value)}`);
  }
  return value;
}

export default defineConfig({
  plugins: [preact(), tailwindcss()],
  define: {
    __DOCS_ORIGIN__: JSON.stringify(origin('PELORIN_DOCS_ORIGIN', 'docs')),
    __MARKET_ORIGIN__: JSON.stringify(origin('PELORIN_MARKET_ORIGIN', 'market')),
  },
  base: '/',
  server: { port: 1420, strictPort: true, host: '127.0.0.1' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // Engines with oklch() and color-mix(): the design tokens stay as written.
    cssTarget: ['chrome111', 'safari16.4', 'firefox128'],
    // One script, one style sheet, the logo, the page: nothing inlined, no
    // preload helper, no extra chunks.
    assetsInlineLimit: 0,
    modulePreload: false,
    copyPublicDir: false,
    reportCompressedSize: false,
    rolldownOptions: {
      output: { codeSplitting: false },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['test/**/*.test.{ts,tsx}'],
    setupFiles: ['test/setup.ts'],
  },
});
