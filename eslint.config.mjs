// ESLint for the front end: ui/app.js, a classic script of the page (scripts/test-frontend runs
// it offline from node_modules). The Node tests are not linted as browser code: most of their
// functions run inside the page through Playwright, where no static scope can be known.
import js from '@eslint/js';
import globals from 'globals';

export default [
  js.configs.recommended,
  {
    files: ['ui/app.js'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'script',
      globals: { ...globals.browser },
    },
  },
];
