// The panel's own language and theme; they apply at once and need no save.
import { useId } from 'preact/hooks';
import { currentLanguage, LANGUAGES, setLanguage, tr } from '../../i18n';
import { currentTheme, setTheme, type Theme } from '../../theme';
import { Segmented, SettingsCard } from './controls';

export function AppearanceSection() {
  const languageId = useId();
  const themeId = useId();
  const themes: { value: Theme; label: string }[] = [
    { value: 'system', label: tr.appearance.themeSystem },
    { value: 'light', label: tr.appearance.themeLight },
    { value: 'dark', label: tr.appearance.themeDark },
  ];
  return (
    <SettingsCard title={tr.appearance.title} testid="settings-appearance">
      <div class="flex items-center justify-between gap-3">
        <label for={languageId} class="text-sm">
          {tr.appearance.language}
        </label>
        <select
          id={languageId}
          value={currentLanguage}
          onChange={(e) => setLanguage(e.currentTarget.value)}
          data-testid="settings-language"
          class="h-9 min-w-40 rounded-lg border border-border bg-background px-2.5 text-sm text-foreground shadow-xs outline-none focus-field"
        >
          {LANGUAGES.map((l) => (
            <option key={l.code} value={l.code}>
              {l.label}
            </option>
          ))}
        </select>
      </div>
      <div class="flex items-center justify-between gap-3">
        <span id={themeId} class="text-sm">
          {tr.appearance.theme}
        </span>
        <div class="w-56 max-w-[60%]">
          <Segmented labelledBy={themeId} options={themes} value={currentTheme} onChange={setTheme} testid="settings-theme" />
        </div>
      </div>
    </SettingsCard>
  );
}
