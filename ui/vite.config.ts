import { defineConfig } from "vite";

// The built files are embedded into the executable, which serves them under
// the app's own scheme at "/"; the dev server is for debug builds only.
export default defineConfig({
  server: { host: "localhost", port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    // Nothing inlined as data: URLs, so every file has its own path and hash.
    assetsInlineLimit: 0,
  },
});
