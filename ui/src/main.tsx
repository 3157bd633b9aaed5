// The panel's entry: language and theme are chosen from storage as their
// modules load, then the theme and the language reach the page, the first
// status is asked for, and the root component mounts once it is answered
// (or after a short wait), so that its first draw shows that status.
import './styles.css';
import { render } from 'preact';
import { currentLanguage } from './i18n';
import { askFirstStatus } from './runtime/firstStatus';
import { applyTheme } from './theme';
import { LauncherPanel } from './LauncherPanel';

applyTheme();
document.documentElement.setAttribute('lang', currentLanguage);

const root = document.getElementById('root');
if (root) void askFirstStatus().then(() => render(<LauncherPanel />, root));
