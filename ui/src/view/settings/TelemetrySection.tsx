// The usage-data switch; the whole card stays away when the native side
// cannot say whether usage data is on.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { tr } from '../../i18n';
import { SettingsCard, Switch } from './controls';

export function TelemetrySection() {
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    invoke<boolean>('get_telemetry').then(
      (reply) => {
        if (alive.current) setEnabled(reply === true);
      },
      () => {},
    );
    return () => {
      alive.current = false;
    };
  }, []);

  if (enabled === null) return null;

  const toggle = (next: boolean) => {
    setEnabled(next);
    invoke('set_telemetry', { enabled: next }).catch(() => {
      if (alive.current) setEnabled(!next);
    });
  };

  return (
    <SettingsCard title={tr.settings.privacyTitle} testid="settings-telemetry">
      <Switch
        label={tr.settings.telemetry}
        hint={tr.settings.telemetryHint}
        checked={enabled}
        onChange={toggle}
        testid="settings-telemetry-switch"
      />
    </SettingsCard>
  );
}
