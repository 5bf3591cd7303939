import { defineConfig } from 'vitest/config';

// Dates in the tests are read in one fixed zone so that he-IL clock texts do not depend on the machine.
process.env.TZ = 'Asia/Jerusalem';

export default defineConfig({
  esbuild: { jsx: 'automatic' },
  test: {
    // Generous: the machine is shared, and a loaded jsdom run of a keyboard walk can take seconds.
    testTimeout: 30_000,
    projects: [
      {
        extends: true,
        test: {
          name: 'shared',
          environment: 'node',
          include: ['packages/*/tests/**/*.test.ts'],
        },
      },
      {
        extends: true,
        test: {
          name: 'app',
          environment: 'jsdom',
          include: ['app/tests/**/*.test.{ts,tsx}'],
          setupFiles: ['app/vitest.setup.ts'],
        },
      },
    ],
  },
});
