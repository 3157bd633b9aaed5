// The panel's entry: language and theme are chosen from storage as their
// modules load, then the theme and the language reach the page, then the
// root component mounts.
import './styles.css';
import { render } from 'preact';
import { currentLanguage } from './i18n';
import { applyTheme } from './theme';
import { LauncherPanel } from './LauncherPanel';

applyTheme();
document.documentElement.setAttribute('lang', currentLanguage);

const root = document.getElementById('root');
if (root) render(<LauncherPanel />, root);
