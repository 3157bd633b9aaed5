// The server's version, the update check and the upgrade button.
import { LoaderCircle, RefreshCw } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { tr } from '../../i18n';
import { buttonPrimary } from '../primitives';
import { SecondaryButton, SettingsCard } from './controls';

export interface UpdateCheck {
  current: string | null;
  latest: string | null;
  available: boolean;
}

export function VersionCard({ version, busy }: { version: string | null; busy: boolean }) {
  const [checking, setChecking] = useState(false);
  const [result, setResult] = useState<UpdateCheck | null>(null);
  const [error, setError] = useState<string | null>(null);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const check = () => {
    setError(null);
    setChecking(true);
    invoke<UpdateCheck>('check_update').then(
      (reply) => {
        if (!alive.current) return;
        setResult(reply);
        setChecking(false);
      },
      (err: unknown) => {
        if (!alive.current) return;
        setError(String(err));
        setChecking(false);
      },
    );
  };

  // Straight to the command: the main view's op log and counters belong to
  // the operations the panel started itself. A refusal can only be "busy",
  // and the button is disabled then.
  const upgrade = () => void invoke('upgrade').catch(() => {});

  const latest = result?.latest ?? '';
  return (
    <SettingsCard title={tr.settings.versionTitle} testid="settings-version">
      <div class="flex items-center gap-3">
        <div class="min-w-0 flex-1 text-sm">
          <span class="text-muted-foreground">{tr.settings.current}</span>{' '}
          <span class="font-mono font-medium" data-testid="settings-version-current">
            {version ?? '—'}
          </span>
        </div>
        {result?.available ? (
          <button
            type="button"
            class={`${buttonPrimary} h-9 px-3 text-xs`}
            disabled={busy}
            onClick={upgrade}
            data-testid="settings-upgrade"
          >
            {`${tr.settings.upgrade} ${latest}`}
          </button>
        ) : (
          <SecondaryButton onClick={check} disabled={checking || busy} testid="settings-check-update">
            {checking ? <LoaderCircle size={14} class="animate-spin" /> : <RefreshCw size={14} />}
            {checking ? tr.settings.checking : tr.settings.checkUpdate}
          </SecondaryButton>
        )}
      </div>
      {result ? (
        <p class="text-xs leading-relaxed text-muted-foreground" data-testid="settings-update-result">
          {result.available && latest !== ''
            ? `${tr.settings.updateAvailable(latest)} · ${tr.settings.upgradeHint}`
            : tr.settings.upToDate}
        </p>
      ) : null}
      {error ? (
        <p
          class="text-xs leading-relaxed break-words text-destructive"
          role="alert"
          data-testid="settings-update-error"
        >
          {error}
        </p>
      ) : null}
    </SettingsCard>
  );
}
