import { defineConfig } from "vite";

// The built files are embedded into the executable, which serves them under
// the app's own scheme at "/"; the dev server is for debug builds only.
export default defineConfig({
  server: { host: "localhost", port: 1420, strictPort: true },
  // React's automatic JSX runtime, through Vite's own transformer.
  oxc: { jsx: { runtime: "automatic", importSource: "react" } },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    // Nothing inlined as data: URLs, so every file has its own path and hash.
    assetsInlineLimit: 0,
    rollupOptions: {
      // lucide-react marks its modules "use client", which means nothing here.
      onwarn(warning, warn) {
        if (warning.code !== "MODULE_LEVEL_DIRECTIVE") warn(warning);
      },
    },
  },
});
