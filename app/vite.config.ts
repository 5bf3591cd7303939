import { defineConfig } from 'vite';

// The bundle is embedded in the desktop program and served from its own origin, so every asset is
// a same-origin file under /assets/ (nothing inlined, nothing fetched from elsewhere). The source
// maps are embedded and served like any other asset. The buffer worker is a module script of its
// own under /assets/, which the page's policy admits as 'self'.
export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic' },
  worker: { format: 'es' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: true,
    assetsInlineLimit: 0,
    target: 'es2022',
    rollupOptions: {
      onwarn(warning, warn) {
        // The libraries' "use client" markers mean nothing in a bundle served to one page.
        if (warning.code === 'MODULE_LEVEL_DIRECTIVE') return;
        warn(warning);
      },
    },
  },
});
