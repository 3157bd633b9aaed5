// The panel's own language and theme; they apply at once and need no save.
import { currentLanguage, LANGUAGES, setLanguage, tr } from '../../i18n';
import { currentTheme, setTheme, type Theme } from '../../theme';
import { FieldRow, Segmented, SettingsCard } from './controls';

export function AppearanceSection() {
  const themes: { value: Theme; label: string }[] = [
    { value: 'system', label: tr.appearance.themeSystem },
    { value: 'light', label: tr.appearance.themeLight },
    { value: 'dark', label: tr.appearance.themeDark },
  ];
  return (
    <SettingsCard title={tr.appearance.title} testid="settings-appearance">
      <FieldRow label={tr.appearance.language}>
        {(id) => (
          <select
            id={id}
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
        )}
      </FieldRow>
      <FieldRow label={tr.appearance.theme} group>
        {(id) => (
          <div class="w-72 max-w-[70%]">
            <Segmented
              labelledBy={id}
              options={themes}
              value={currentTheme}
              onChange={setTheme}
              testid="settings-theme"
            />
          </div>
        )}
      </FieldRow>
    </SettingsCard>
  );
}
