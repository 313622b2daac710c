// Runs before the first paint, ahead of every module, so the page never flashes the
// wrong colour scheme. Kept dependency-free and tolerant of disabled storage.
(function () {
  "use strict";
  function paint() {
    var theme = "dark";
    try {
      var stored = window.localStorage.getItem("quorel-theme") || window.localStorage.getItem("quorel-color-scheme");
      if (stored === "light" || stored === "dark") {
        theme = stored;
      } else if (stored === "system" && window.matchMedia) {
        theme = window.matchMedia("(prefers-color-scheme: light)").matches ? "light" : "dark";
      }
    } catch (err) {
      // Storage unavailable: keep the default.
  }
  var root = document.documentElement;
  root.classList.remove("light", "dark");
  root.classList.add(theme);
  root.setAttribute("data-theme", theme);
  root.style.colorScheme = theme;
  }
  paint();
  // The interface calls this again when its settings bring another theme than the
  // one painted here (a first start, or a change made in another window).
  window.__quorelPaintTheme = paint;
})();
