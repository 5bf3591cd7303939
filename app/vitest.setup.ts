import '@testing-library/jest-dom/vitest';
import { afterEach } from 'vitest';
import { cleanup } from '@testing-library/react';

afterEach(() => {
  cleanup();
  delete window.__TOVELIN__;
  document.documentElement.removeAttribute('data-window-role');
  document.documentElement.removeAttribute('data-theme');
  document.documentElement.removeAttribute('style');
  window.localStorage.clear();
});
