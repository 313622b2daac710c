// Runs before the first paint, ahead of every module, so the page never flashes the
// wrong colours. Kept dependency-free and tolerant of disabled storage; the same rules
// live in src/app/themes.ts.
(function () {
  "use strict";
  var THEMES = [
    "system", "light", "dark", "github-light", "github-dark", "solarized-light", "solarized-dark",
    "gruvbox-dark", "one-dark", "tokyo-night", "dracula", "nord", "sepia", "parchment",
    "high-contrast-dark", "ember", "blossom", "twilight", "sunset", "slate", "inkwell", "sapphire",
    "obsidian", "espresso", "forest", "onyx", "linen", "honey", "charcoal", "carbon", "mocha", "bone", "mist"
  ];
  var DARK = [
    "dark", "github-dark", "solarized-dark", "gruvbox-dark", "one-dark", "tokyo-night", "dracula", "nord",
    "high-contrast-dark", "ember", "blossom", "twilight", "sunset", "slate", "inkwell", "sapphire",
    "obsidian", "espresso", "forest", "onyx", "charcoal", "carbon", "mocha"
  ];
  var root = document.documentElement;
  var systemQuery = null;

  function prefersDark() {
    if (!systemQuery && window.matchMedia) systemQuery = window.matchMedia("(prefers-color-scheme: dark)");
    return systemQuery ? systemQuery.matches : true;
  }

  function paint() {
    try {
      var stored = window.localStorage.getItem("quorel-theme");
      var theme = stored;
      if (THEMES.indexOf(theme) < 0) {
        var scheme = window.localStorage.getItem("quorel-color-scheme");
        theme = scheme === "light" || scheme === "dark" || scheme === "system" ? scheme : "dark";
      }
      var effective = theme === "system" ? (prefersDark() ? "dark" : "light") : theme;
      var dark = DARK.indexOf(effective) >= 0;
      root.classList.remove("light");
      root.classList.toggle("dark", dark);
      if (effective === "light" || effective === "dark") root.removeAttribute("data-theme");
      else root.setAttribute("data-theme", effective);
      root.style.colorScheme = dark ? "dark" : "light";
    } catch (err) {
      root.classList.remove("light");
      root.classList.add("dark");
      root.removeAttribute("data-theme");
      root.style.colorScheme = "dark";
    }
  }

  paint();
  // "system" follows the desktop's preference while the window is open.
  try {
    prefersDark();
    if (systemQuery && systemQuery.addEventListener) systemQuery.addEventListener("change", paint);
  } catch (err) {
    // No media queries: the painted theme stays.
  }
  // The interface calls this again when its settings bring another theme than the
  // one painted here (a first start, or a change made in another window).
  window.__quorelPaintTheme = paint;
})();
