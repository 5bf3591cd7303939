// Applies the cached theme before the first paint, so a dark-theme user sees no light flash while
// the bundle loads. A same-origin file rather than an inline script: the page's own policy admits
// scripts from 'self' only. Kept free of imports and of modern syntax so it runs as a classic,
// render-blocking script.
(function () {
  var root = document.documentElement;
  try {
    var stored = window.localStorage.getItem('tovelin.themePreference');
    var preference = stored === 'light' || stored === 'dark' || stored === 'system' ? stored : 'light';
    var resolved = preference;
    if (preference === 'system') {
      resolved = window.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
    }
    root.setAttribute('data-theme', resolved);
    root.style.colorScheme = resolved;
    root.style.backgroundColor = resolved === 'dark' ? '#15191C' : '#F3F5F4';
  } catch (e) {
    root.setAttribute('data-theme', 'light');
    root.style.colorScheme = 'light';
  }
})();
