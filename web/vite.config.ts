import { createHash } from 'node:crypto';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig, type Plugin } from 'vite';

// The service worker is built as its own entry and written as /sw.js (a worker's script URL must
// stay the same from build to build). After bundling, its placeholder __TAVI_SW__ is replaced by
// the build fingerprint and the files the student app needs to open without the server.
function serviceWorkerManifest(): Plugin {
  return {
    name: 'tavi-sw-manifest',
    apply: 'build',
    // After Vite has dropped the script chunks that only carried style sheets.
    enforce: 'post',
    generateBundle(_options, bundle) {
      const sw = bundle['sw.js'];
      if (!sw || sw.type !== 'chunk') this.error('sw.js was not emitted');

      const fingerprint = createHash('sha256');
      for (const name of Object.keys(bundle).sort()) {
        if (name === 'sw.js') continue;
        const item = bundle[name];
        fingerprint.update(name);
        // Hashed names already change with their content; the pages do not carry a hash.
        if (!name.startsWith('assets/')) {
          fingerprint.update(item.type === 'chunk' ? item.code : item.source);
        }
      }

      // The student page (served at "/"), everything it pulls in, and the fonts.
      const precache = new Set<string>(['/']);
      const visit = (fileName: string) => {
        const chunk = bundle[fileName];
        if (!chunk || chunk.type !== 'chunk' || precache.has('/' + fileName)) return;
        precache.add('/' + fileName);
        chunk.viteMetadata?.importedCss.forEach((css) => precache.add('/' + css));
        chunk.viteMetadata?.importedAssets.forEach((asset) => precache.add('/' + asset));
        chunk.imports.forEach(visit);
        // The exam screen is loaded on demand; an exam reopened offline needs it all the same.
        chunk.dynamicImports.forEach(visit);
      };
      for (const item of Object.values(bundle)) {
        if (item.type === 'chunk' && item.isEntry && item.facadeModuleId?.endsWith('/index.html')) {
          visit(item.fileName);
        }
      }
      for (const name of Object.keys(bundle)) {
        if (name.startsWith('assets/') && name.endsWith('.woff2')) precache.add('/' + name);
      }

      const manifest = JSON.stringify({
        build: fingerprint.digest('hex').slice(0, 12),
        precache: [...precache].filter((p) => p === '/' || p.slice(1) in bundle).sort(),
      });
      const parts = sw.code.split('__TAVI_SW__');
      if (parts.length !== 2) this.error('sw.js must name __TAVI_SW__ exactly once');
      sw.code = parts.join(manifest);
    },
  };
}

// Every browser that runs the client reads WOFF2, so the formula fonts ship only in that form:
// the older WOFF and TrueType copies would triple the fonts compiled into the program.
function woff2Only(): Plugin {
  return {
    name: 'tavi-woff2-only',
    enforce: 'pre',
    transform(code, id) {
      if (!/katex(\.min)?\.css$/.test(id.split('?')[0])) return null;
      const out = code.replace(/,\s*url\([^)]*\.(?:woff|ttf)\)\s*format\("(?:woff|truetype)"\)/g, '');
      if (out.includes('.ttf') || /\.woff\)/.test(out)) this.error('KaTeX fonts: a WOFF or TrueType source was left over');
      return { code: out, map: null };
    },
  };
}

// Node 18 (Debian 12's own) has no import.meta.dirname.
const here = dirname(fileURLToPath(import.meta.url));

// Two shared chunks: the framework with the common UI (and the contract's limits, codes and paths), and the question renderer (KaTeX and the
// markup reader) that the panel's question pages, the preview and the student's paper use.
function sharedChunk(id: string): string | undefined {
  if (/node_modules[\\/]preact|src[\\/]shared[\\/]([a-z]+\.tsx?|contract[\\/]api\.(ts|json))$/.test(id)) return 'ui';
  if (/node_modules[\\/]katex|src[\\/]shared[\\/](markup|question)[\\/]/.test(id)) return 'markup';
  return undefined;
}

export default defineConfig({
  esbuild: {
    jsx: 'automatic',
    jsxImportSource: 'preact',
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2020',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        index: resolve(here, 'index.html'),
        panel: resolve(here, 'panel.html'),
        preview: resolve(here, 'preview.html'),
        sw: resolve(here, 'src/sw/sw.ts'),
      },
      output: {
        entryFileNames: (chunk) => (chunk.name === 'sw' ? 'sw.js' : 'assets/[name]-[hash].js'),
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
        manualChunks: sharedChunk,
      },
    },
  },
  plugins: [woff2Only(), serviceWorkerManifest()],
});
