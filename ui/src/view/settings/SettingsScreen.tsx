// The settings page: the panel's appearance, the server's version, its
// network, sandbox and plugin settings, the control tool's environment, the
// way to migrate, usage data, the configuration file and the instance.
import { ArrowLeft, ArrowLeftRight, Check, FileCog, FolderOpen, LoaderCircle, TriangleAlert } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { tr } from '../../i18n';
import type { Status } from '../../runtime/status';
import { buttonPrimary, IconButton } from '../primitives';
import { revealFocus } from '../reveal';
import { AppearanceSection } from './AppearanceSection';
import { Field, SecondaryButton, Segmented, SettingsCard, Switch, TextInput, Warning } from './controls';
import {
  cleanTimeout,
  detectedProxies,
  formDiff,
  formFromSettings,
  saveArguments,
  savedMessage,
  type BoxChoice,
  type SaveSettingsResult,
  type SavedMessage,
  type SettingsForm,
  type SettingsView,
} from './form';
import { EnvSection } from './EnvSection';
import { TelemetrySection } from './TelemetrySection';
import { VersionCard } from './VersionCard';

const PROXY_PLACEHOLDER = 'http://127.0.0.1:7890';
const WEBHOOK_PLACEHOLDER = 'http://127.0.0.1:5300';

type Message = { kind: 'ok'; text: SavedMessage; warnings: string[] } | { kind: 'error'; text: string };

interface Loaded {
  view: SettingsView;
  initial: SettingsForm;
}

export function SettingsScreen({
  status,
  onBack,
  onMigrate,
}: {
  status: Status;
  onBack: () => void;
  onMigrate: () => void;
}) {
  const phase = status.phase;
  const installed = phase !== 'not_installed';
  const running = phase === 'running';
  const busy = phase !== 'running' && phase !== 'stopped';

  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [form, setForm] = useState<SettingsForm | null>(null);
  const [saving, setSaving] = useState(false);
  const [message, setMessage] = useState<Message | null>(null);

  // Replies that come back after the view was left are dropped.
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  // The view takes the focus as it opens: a screen reader says where the
  // user is, and Tab goes on from the top of the page.
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => heading.current?.focus(), []);

  const adopt = (view: SettingsView) => {
    const initial = formFromSettings(view);
    setLoaded({ view, initial });
    setForm(initial);
  };

  useEffect(() => {
    if (!installed) return;
    invoke<SettingsView>('get_settings').then(
      (view) => {
        if (alive.current) adopt(view);
      },
      (err: unknown) => {
        if (alive.current) setMessage({ kind: 'error', text: String(err) });
      },
    );
  }, [installed]);

  const diff = loaded && form ? formDiff(loaded.initial, form) : null;
  const dirty = diff?.dirty ?? false;

  const save = async () => {
    if (!form || !diff) return;
    const wasRunning = running;
    setSaving(true);
    setMessage(null);
    try {
      const reply = await invoke<SaveSettingsResult>('save_settings', saveArguments(form, diff));
      const view = await invoke<SettingsView>('get_settings');
      if (!alive.current) return;
      adopt(view);
      setMessage({
        kind: 'ok',
        text: savedMessage(reply?.restarted === true, wasRunning),
        warnings: Array.isArray(reply?.warnings) ? reply.warnings.filter((w) => typeof w === 'string') : [],
      });
    } catch (err) {
      if (alive.current) setMessage({ kind: 'error', text: String(err) });
    } finally {
      if (alive.current) setSaving(false);
    }
  };

  const openConfig = () => {
    invoke('open_config_file').catch((err: unknown) => {
      if (alive.current) setMessage({ kind: 'error', text: String(err) });
    });
  };
  const openData = () => void invoke('open_folder', { kind: 'data' }).catch(() => {});

  const edit = (patch: Partial<SettingsForm>) => setForm((f) => (f ? { ...f, ...patch } : f));

  const view = loaded?.view ?? null;
  const configLocked = saving || (view ? !view.config_exists : true);

  return (
    <div class="flex h-full min-h-0 flex-col" data-testid="settings-screen">
      <header class="flex shrink-0 items-center gap-2 border-b border-border panel-gutter py-2.5">
        <IconButton label={tr.settings.back} onClick={onBack} testid="settings-back">
          <ArrowLeft size={18} />
        </IconButton>
        <h1 ref={heading} tabIndex={-1} class="text-[15px] font-semibold outline-none" data-testid="settings-title">
          {tr.settings.title}
        </h1>
      </header>

      <main class="flex min-h-0 flex-1 flex-col gap-3 overflow-y-auto panel-gutter py-4" onFocusIn={revealFocus}>
        <AppearanceSection />

        {!installed ? (
          <SettingsCard testid="settings-not-installed">
            <p class="text-sm text-muted-foreground">{tr.settings.notInstalled}</p>
          </SettingsCard>
        ) : !view || !form ? (
          <section
            class="flex items-center justify-center rounded-xl border border-border bg-card py-10 shadow-sm"
            data-testid="settings-loading"
          >
            <LoaderCircle size={22} class="animate-spin text-muted-foreground" />
          </section>
        ) : (
          <>
            <VersionCard version={view.version} busy={busy} />

            <SettingsCard title={tr.settings.systemProxyTitle} testid="settings-system-proxy">
              <Switch
                label={tr.settings.systemProxy}
                hint={tr.settings.systemProxyHint}
                checked={form.passSystemProxy}
                disabled={saving}
                onChange={(next) => edit({ passSystemProxy: next })}
                testid="settings-system-proxy-switch"
              />
              <p class="font-mono text-[11px] break-all text-muted-foreground" data-testid="settings-detected-proxy">
                {systemProxyLine(view)}
              </p>
            </SettingsCard>

            {!view.config_exists ? (
              <Warning testid="settings-no-config">
                <TriangleAlert size={14} class="mt-0.5 shrink-0" />
                <span>{tr.settings.noConfig}</span>
              </Warning>
            ) : null}

            <SettingsCard title={tr.settings.networkTitle} testid="settings-network">
              <TextField
                label={tr.settings.proxyHttp}
                value={form.proxyHttp}
                onValue={(v) => edit({ proxyHttp: v })}
                placeholder={PROXY_PLACEHOLDER}
                disabled={configLocked}
                testid="settings-proxy-http"
              />
              <TextField
                label={tr.settings.proxyHttps}
                hint={tr.settings.proxyHint}
                value={form.proxyHttps}
                onValue={(v) => edit({ proxyHttps: v })}
                placeholder={PROXY_PLACEHOLDER}
                disabled={configLocked}
                testid="settings-proxy-https"
              />
              <TextField
                label={tr.settings.webhookPrefix}
                hint={tr.settings.webhookHint}
                value={form.webhookPrefix}
                onValue={(v) => edit({ webhookPrefix: v })}
                placeholder={view.endpoint ?? WEBHOOK_PLACEHOLDER}
                disabled={configLocked}
                testid="settings-webhook"
              />
              <Switch
                label={tr.settings.githubMirror}
                hint={tr.settings.githubMirrorHint}
                checked={form.githubMirror}
                disabled={configLocked}
                onChange={(next) => edit({ githubMirror: next })}
                testid="settings-github-mirror"
              />
            </SettingsCard>

            <SandboxSection form={form} disabled={configLocked} onChange={(box) => edit({ box })} />

            <SettingsCard title={tr.settings.pluginTitle} testid="settings-plugins">
              <Field label={tr.settings.toolTimeout}>
                {({ id }) => (
                  <TextInput
                    id={id}
                    inputMode="decimal"
                    value={form.toolTimeout}
                    onValue={(v) => edit({ toolTimeout: v })}
                    clean={cleanTimeout}
                    disabled={configLocked}
                    width="w-28"
                    data-testid="settings-tool-timeout"
                  />
                )}
              </Field>
            </SettingsCard>

            <EnvSection rows={form.env} disabled={saving} onChange={(env) => edit({ env })} />

            <SettingsCard title={tr.migrate.sectionTitle} hint={tr.migrate.sectionHint} testid="settings-migrate">
              <div>
                <SecondaryButton onClick={onMigrate} disabled={busy} testid="settings-migrate-open">
                  <ArrowLeftRight size={14} />
                  {tr.migrate.open}
                </SecondaryButton>
              </div>
            </SettingsCard>

            <TelemetrySection />

            <SettingsCard title={tr.settings.fileTitle} hint={tr.settings.fileHint} testid="settings-file">
              <div class="flex flex-wrap gap-2">
                <SecondaryButton onClick={openConfig} testid="settings-open-config">
                  <FileCog size={14} />
                  {tr.settings.openConfig}
                </SecondaryButton>
                <SecondaryButton onClick={openData} testid="settings-open-data">
                  <FolderOpen size={14} />
                  {tr.settings.openData}
                </SecondaryButton>
              </div>
            </SettingsCard>

            <SettingsCard title={tr.settings.readonlyTitle} testid="settings-instance">
              <dl class="grid grid-cols-[auto_minmax(0,1fr)] gap-x-4 gap-y-1.5 text-sm">
                <dt class="text-muted-foreground">{tr.settings.port}</dt>
                <dd class="font-mono tabular-nums" data-testid="settings-port">
                  {view.port ?? '—'}
                </dd>
                <dt class="text-muted-foreground">{tr.settings.instanceDir}</dt>
                <dd class="truncate font-mono text-xs leading-5" title={view.instance_dir}>
                  {view.instance_dir}
                </dd>
              </dl>
            </SettingsCard>
          </>
        )}
      </main>

      {installed && form ? (
        <footer class="shrink-0 border-t border-border bg-background panel-gutter py-3" data-testid="settings-footer">
          <div aria-live="polite">{message ? <SaveMessage message={message} /> : null}</div>
          <div class="flex items-center gap-3">
            {dirty ? (
              <span class="text-xs font-medium text-amber-700 dark:text-amber-400" data-testid="settings-unsaved">
                {tr.settings.unsaved}
              </span>
            ) : null}
            <button
              type="button"
              class={`${buttonPrimary} ml-auto h-9 px-4`}
              disabled={!dirty || saving || busy}
              onClick={() => void save()}
              data-testid="settings-save"
            >
              {saving ? <LoaderCircle size={15} class="animate-spin" /> : null}
              {saving ? tr.settings.saving : running ? tr.settings.saveRestart : tr.settings.save}
            </button>
          </div>
        </footer>
      ) : null}
    </div>
  );
}

/** A labelled one-line field for a text setting, in monospace. */
function TextField({
  label,
  hint,
  value,
  onValue,
  placeholder,
  disabled,
  testid,
}: {
  label: string;
  hint?: string;
  value: string;
  onValue: (text: string) => void;
  placeholder: string;
  disabled: boolean;
  testid: string;
}) {
  return (
    <Field label={label} hint={hint}>
      {({ id, describedBy }) => (
        <TextInput
          id={id}
          aria-describedby={describedBy}
          value={value}
          onValue={onValue}
          placeholder={placeholder}
          disabled={disabled}
          mono
          data-testid={testid}
        />
      )}
    </Field>
  );
}

function systemProxyLine(view: SettingsView): string {
  const found = detectedProxies(view.system_proxy);
  return found.length ? `${tr.settings.systemProxyDetected} ${found.join(' · ')}` : tr.settings.systemProxyNone;
}

function SandboxSection({
  form,
  disabled,
  onChange,
}: {
  form: SettingsForm;
  disabled: boolean;
  onChange: (box: BoxChoice) => void;
}) {
  const options: { value: Exclude<BoxChoice, 'other'>; label: string }[] = [
    { value: 'host', label: tr.settings.boxHost },
    { value: 'docker', label: tr.settings.boxDocker },
    { value: 'off', label: tr.settings.boxOff },
  ];
  const warning =
    form.box === 'host'
      ? tr.settings.boxHostWarn
      : form.box === 'docker'
        ? tr.settings.boxDockerWarn
        : form.box === 'off'
          ? tr.settings.boxOffWarn
          : null;
  return (
    <SettingsCard title={tr.settings.boxTitle} hint={tr.settings.boxHint} testid="settings-sandbox">
      <Segmented
        label={tr.settings.boxTitle}
        options={options}
        value={form.box}
        disabled={disabled}
        onChange={onChange}
        testid="settings-box"
      />
      {form.box === 'other' ? (
        <p class="font-mono text-xs text-muted-foreground" data-testid="settings-box-backend">
          {`box.backend: ${form.boxBackend}`}
        </p>
      ) : null}
      {warning ? (
        <p
          class={`text-xs leading-relaxed ${form.box === 'host' ? 'text-amber-700 dark:text-amber-400' : 'text-muted-foreground'}`}
          data-testid="settings-box-warning"
        >
          {warning}
        </p>
      ) : null}
    </SettingsCard>
  );
}

function SaveMessage({ message }: { message: Message }) {
  if (message.kind === 'error') {
    return (
      <p
        class="mb-2 max-h-24 overflow-y-auto text-xs leading-relaxed break-words whitespace-pre-wrap text-destructive"
        data-testid="settings-message"
        data-kind="error"
      >
        {message.text}
      </p>
    );
  }
  return (
    <div class="mb-2 text-xs leading-relaxed" data-testid="settings-message" data-kind="ok">
      <p class="flex items-center gap-1.5 font-medium text-emerald-700 dark:text-emerald-400">
        <Check size={14} />
        {tr.settings[message.text]}
      </p>
      {message.warnings.map((w, i) => (
        <p key={i} class="break-words text-amber-700 dark:text-amber-400" data-testid="settings-warning">
          {w}
        </p>
      ))}
    </div>
  );
}
