// The panel's root: owns the runtime state and draws the main view.
import { FolderOpen, Settings2 } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import logoUrl from './assets/logo.png';
import { invoke, listen } from './bridge';
import { plctlLanguageFor, trayLabels, tr, useLanguage } from './i18n';
import {
  useDesktopLogin,
  useDownloadMeter,
  useBusySince,
  useInstances,
  useLiveLine,
  migratableCount,
} from './runtime/hooks';
import { isBusy, type ServerPhase } from './runtime/status';
import { useLauncherStatus } from './runtime/useLauncherStatus';
import { useTheme } from './theme';
import { InstallChecklist, LoadingCard, MigratingCard, StatusCard, WelcomeCard, type CardState } from './view/cards';
import { formatBytes } from './view/format';
import { MigrationDialog, type MigrateArgs } from './view/MigrationDialog';
import { CloudCard } from './view/CloudCard';
import { ErrorCard, LoginBanner } from './view/notices';
import { PhaseAnnouncer } from './view/phase';
import { revealFocus } from './view/reveal';
import { SettingsScreen } from './view/settings/SettingsScreen';

export const DOCS_URL = __DOCS_ORIGIN__;
export const MARKET_URL = __MARKET_ORIGIN__;

const LIVE_LINE_PHASES: readonly ServerPhase[] = ['starting', 'restarting', 'upgrading', 'migrating'];

export type View = 'main' | 'settings';
export type MigrateSource = 'panel' | 'settings';

export function LauncherPanel() {
  const language = useLanguage();
  useTheme();

  // The tray labels and the control tool's language follow the panel's
  // language: sent first at start, then on every change.
  useEffect(() => {
    invoke('set_ui_prefs', { trayLabels: trayLabels(), plctlLanguage: plctlLanguageFor(language) }).catch(() => {});
  }, [language]);

  const state = useLauncherStatus();
  const login = useDesktopLogin();

  const [view, setView] = useState<View>('main');
  useEffect(() => listen('open-settings', () => setView('settings')), []);

  // Back from the settings, the focus returns to the button that opens them
  // (the settings view focuses its own heading as it opens).
  const settingsButton = useRef<HTMLButtonElement>(null);
  const shownView = useRef<View | null>(null);
  // Once a migration starts, the dialog and whatever opened it are gone (the
  // welcome card goes with its phase): the focus goes to the status at the
  // top of the main view, where the migration shows.
  const statusBox = useRef<HTMLDivElement>(null);
  const [focusStatus, setFocusStatus] = useState(false);

  const { status, doneSteps, opStartedAt, actionError, call, run } = state;
  const phase = status?.phase ?? null;
  const busy = isBusy(phase);

  const instances = useInstances(phase === 'not_installed');
  const [migrateSource, setMigrateSource] = useState<MigrateSource | null>(null);

  const fileLine = useLiveLine(
    (phase === 'installing' && doneSteps >= 5) || (phase !== null && LIVE_LINE_PHASES.includes(phase)),
  );
  const meter = useDownloadMeter(
    (phase === 'installing' && doneSteps === 3) || phase === 'upgrading' || phase === 'migrating',
  );
  const busySince = useBusySince(phase, opStartedAt);

  const fetchedText = meter && meter.bytes > 0 ? tr.fetched(formatBytes(meter.bytes), formatBytes(meter.rate)) : null;
  const errorMessage = actionError || status?.last_error || null;
  const cardState: CardState = { ...state, fileLine, fetchedText, busySince };

  let card;
  if (!status) card = <LoadingCard />;
  else if (status.phase === 'not_installed')
    card = (
      <WelcomeCard
        status={status}
        migratable={migratableCount(instances)}
        onInstall={() => void run('install')}
        onMigrate={() => setMigrateSource('panel')}
      />
    );
  else if (status.phase === 'migrating') card = <MigratingCard state={cardState} />;
  else if (status.phase === 'installing') card = <InstallChecklist state={cardState} />;
  else card = <StatusCard state={cardState} />;

  const retry =
    phase === 'not_installed' ? () => void run('install') : phase === 'stopped' ? () => void run('start') : undefined;

  // Both need a status: until one is known the main view stays, whatever was asked for.
  const dialog =
    migrateSource && status ? (
      <MigrationDialog
        installed={status.phase !== 'not_installed'}
        source={migrateSource}
        onClose={() => setMigrateSource(null)}
        onStart={(args: MigrateArgs) => {
          setView('main');
          setFocusStatus(true);
          void run('migrate', { ...args });
        }}
      />
    ) : null;

  const shown: View | null = view === 'settings' && status ? 'settings' : status ? 'main' : null;
  useEffect(() => {
    const before = shownView.current;
    shownView.current = shown;
    if (before === 'settings' && shown === 'main' && !focusStatus) settingsButton.current?.focus();
  }, [shown]);
  // After the dialog's own clean-up, which gives the focus back to its opener.
  useEffect(() => {
    if (!focusStatus || migrateSource !== null) return;
    setFocusStatus(false);
    statusBox.current?.focus();
  }, [focusStatus, migrateSource]);

  const rootProps = {
    class: 'flex h-full flex-col',
    'data-testid': 'panel',
    'data-view': view,
    'data-migrate': migrateSource ?? '',
    'data-phase': phase ?? '',
  };

  if (view === 'settings' && status) {
    return (
      <div {...rootProps}>
        <SettingsScreen status={status} onBack={() => setView('main')} onMigrate={() => setMigrateSource('settings')} />
        {dialog}
      </div>
    );
  }

  return (
    <div {...rootProps}>
      <PhaseAnnouncer phase={phase} />
      <header class="panel-gutter flex shrink-0 items-center gap-3 pt-4 pb-3">
        <img src={logoUrl} alt="" width={36} height={36} class="size-9 rounded-[10px] shadow-card" draggable={false} />
        <div class="flex min-w-0 flex-1 items-center gap-2">
          <span class="text-[17px] font-semibold tracking-tight">Pelorin</span>
          <span class="shrink-0 rounded-full bg-primary/10 px-2 py-0.5 text-[11px] font-medium text-primary">
            Desktop {tr.beta}
          </span>
          {status ? (
            <span class="truncate text-xs text-muted-foreground" data-testid="app-version">
              v{status.app_version}
            </span>
          ) : null}
        </div>
        <button
          ref={settingsButton}
          type="button"
          class="inline-flex size-9 shrink-0 items-center justify-center rounded-lg border border-border bg-card text-muted-foreground shadow-card transition-colors hover:bg-muted hover:text-foreground focus-ring"
          title={tr.openSettings}
          aria-label={tr.openSettings}
          onClick={() => setView('settings')}
          data-testid="settings-button"
        >
          <Settings2 size={18} />
        </button>
      </header>

      <main
        class="panel-gutter flex min-h-0 flex-1 scroll-py-3 flex-col gap-3 overflow-y-auto pt-1 pb-4"
        onFocusIn={revealFocus}
      >
        <div ref={statusBox} tabIndex={-1} class="outline-none" data-testid="main-status">
          {card}
        </div>
        <LoginBanner login={login} onCancel={() => void call('cancel_login')} />
        {errorMessage && !busy ? (
          <ErrorCard message={errorMessage} onRetry={retry} onLogs={() => void call('open_folder', { kind: 'logs' })} />
        ) : null}
        <CloudCard onClick={() => void call('open_cloud')} />
      </main>

      <footer class="panel-gutter flex shrink-0 items-center gap-4 border-t border-border py-2.5 text-xs text-muted-foreground">
        <FooterLink onClick={() => void call('open_folder', { kind: 'logs' })} testid="footer-logs" icon>
          {tr.logsFolder}
        </FooterLink>
        <FooterLink onClick={() => void call('open_folder', { kind: 'data' })} testid="footer-data" icon>
          {tr.dataFolder}
        </FooterLink>
        <span class="flex-1" />
        <FooterLink onClick={() => void call('open_link', { url: DOCS_URL })} testid="footer-docs">
          {tr.footerDocs}
        </FooterLink>
        <FooterLink onClick={() => void call('open_link', { url: MARKET_URL })} testid="footer-market">
          {tr.footerMarket}
        </FooterLink>
      </footer>
      {dialog}
    </div>
  );
}

function FooterLink({
  onClick,
  testid,
  icon = false,
  children,
}: {
  onClick: () => void;
  testid: string;
  icon?: boolean;
  children: string;
}) {
  return (
    <button
      type="button"
      class="inline-flex items-center gap-1.5 rounded transition-colors hover:text-foreground focus-ring"
      onClick={onClick}
      data-testid={testid}
    >
      {icon ? <FolderOpen size={14} /> : null}
      {children}
    </button>
  );
}
