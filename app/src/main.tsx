import './styles/index.css';
import { startPage } from './bootstrap';
import { installTestHooks } from './lib/testHooks';

// Only the program's test build lets its tests watch the page; other builds leave the hooks out.
if (import.meta.env.VITE_TOVELIN_TEST_HOOKS === 'on') installTestHooks();
startPage();
