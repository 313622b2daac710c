import react from "@vitejs/plugin-react";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

const { version } = JSON.parse(readFileSync(new URL("./package.json", import.meta.url), "utf8")) as { version: string };

/**
 * The entry asks for the frame's chunk only once it runs; these links let the browser
 * fetch (and parse) it, its imports and its styles while the page is still being read.
 */
function preloadFrame(): Plugin {
  return {
    name: "quorel-preload-frame",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html, ctx) {
        const bundle = ctx.bundle;
        if (!bundle) return html;
        const frame = Object.values(bundle).find(
          (c) => c.type === "chunk" && c.isDynamicEntry && c.facadeModuleId?.endsWith("/src/app/bootstrap.tsx"),
        );
        if (!frame || frame.type !== "chunk") throw new Error("the frame chunk (src/app/bootstrap.tsx) is missing");
        const scripts = new Set<string>();
        const styles = new Set<string>();
        const visit = (fileName: string) => {
          const chunk = bundle[fileName];
          if (!chunk || chunk.type !== "chunk" || chunk.isEntry || scripts.has(fileName)) return;
          scripts.add(fileName);
          for (const css of chunk.viteMetadata?.importedCss ?? []) styles.add(css);
          chunk.imports.forEach(visit);
        };
        visit(frame.fileName);
        const links = [
          ...[...styles].map((f) => `<link rel="preload" as="style" crossorigin href="/${f}">`),
          ...[...scripts].map((f) => `<link rel="modulepreload" crossorigin href="/${f}">`),
        ];
        return html.replace("</head>", `  ${links.join("\n    ")}\n  </head>`);
      },
    },
  };
}

export default defineConfig({
  base: "/",
  plugins: [react(), preloadFrame()],
  define: { __APP_VERSION__: JSON.stringify(version) },
  server: {
    // The built-in type registry is read from the engine's data file in the repository.
    fs: { allow: [fileURLToPath(new URL(".", import.meta.url)), fileURLToPath(new URL("../../core/model", import.meta.url)), fileURLToPath(new URL("../../core/document", import.meta.url))] },
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The host embeds every file; keep names stable per content and skip inlining so
    // the script policy ('self' only) never meets an inline script.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx", "scripts/**/*.test.mjs"],
    environment: "jsdom",
  },
});
