// The settings view's editable copy of the server's settings, and what a save
// sends: the configuration changes, the environment list and the proxy switch.

/** The seven configuration keys the view can change, as get_settings names them. */
export type ConfigKey =
  | 'proxy.http'
  | 'proxy.https'
  | 'api.webhook_prefix'
  | 'plugin.github_mirror.enabled'
  | 'plugin.tool_call_timeout_seconds'
  | 'box.enabled'
  | 'box.backend';

export interface EnvVar {
  name: string;
  value: string;
}

/** The native side's answer to get_settings. */
export interface SettingsView {
  values: Partial<Record<ConfigKey, unknown>>;
  config_exists: boolean;
  config_path?: string;
  env: EnvVar[];
  pass_system_proxy: boolean;
  system_proxy: { http?: string | null; https?: string | null; socks?: string | null; bypass?: string[] };
  port: number | null;
  endpoint: string | null;
  version: string | null;
  instance_dir: string;
}

export interface SaveSettingsResult {
  warnings: string[];
  restarted: boolean;
}

export interface ConfigChange {
  key: ConfigKey;
  value: string | number | boolean;
}

export type BoxChoice = 'host' | 'docker' | 'off' | 'other';

export interface SettingsForm {
  proxyHttp: string;
  proxyHttps: string;
  webhookPrefix: string;
  githubMirror: boolean;
  toolTimeout: string;
  boxBackend: string;
  box: BoxChoice;
  env: EnvVar[];
  passSystemProxy: boolean;
}

export const DEFAULT_TOOL_TIMEOUT = '180';

/** A configuration value as the text a field shows: null and missing read as "". */
export function valueText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value === null || value === undefined) return '';
  if (typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

export function formFromSettings(view: SettingsView): SettingsForm {
  const values = view.values ?? {};
  const timeout = values['plugin.tool_call_timeout_seconds'];
  const boxBackend = valueText(values['box.backend']) || 'local';
  let box: BoxChoice = 'other';
  if (values['box.enabled'] === false) box = 'off';
  else if (boxBackend === 'host' || boxBackend === 'docker') box = boxBackend;
  return {
    proxyHttp: valueText(values['proxy.http']),
    proxyHttps: valueText(values['proxy.https']),
    webhookPrefix: valueText(values['api.webhook_prefix']),
    githubMirror: values['plugin.github_mirror.enabled'] !== false,
    toolTimeout: timeout === null || timeout === undefined ? DEFAULT_TOOL_TIMEOUT : valueText(timeout),
    boxBackend,
    box,
    env: (view.env ?? []).map((row) => ({ name: row.name, value: row.value })),
    passSystemProxy: view.pass_system_proxy,
  };
}

// Digits with at most one point; anything else is not a number of seconds.
const DECIMAL = /^(\d+\.?\d*|\.\d+)$/;

/** The configuration changes between two forms, in the order the native side applies them. */
export function diffChanges(old: SettingsForm, next: SettingsForm): ConfigChange[] {
  const changes: ConfigChange[] = [];
  if (old.proxyHttp !== next.proxyHttp) changes.push({ key: 'proxy.http', value: next.proxyHttp.trim() });
  if (old.proxyHttps !== next.proxyHttps) changes.push({ key: 'proxy.https', value: next.proxyHttps.trim() });
  if (old.webhookPrefix !== next.webhookPrefix)
    changes.push({ key: 'api.webhook_prefix', value: next.webhookPrefix.trim() });
  if (old.githubMirror !== next.githubMirror)
    changes.push({ key: 'plugin.github_mirror.enabled', value: next.githubMirror });
  if (old.toolTimeout !== next.toolTimeout) {
    const seconds = DECIMAL.test(next.toolTimeout) ? Number(next.toolTimeout) : NaN;
    // A timeout that is not a positive number is left out rather than sent
    // for the control tool to refuse.
    if (Number.isFinite(seconds) && seconds > 0)
      changes.push({ key: 'plugin.tool_call_timeout_seconds', value: seconds });
  }
  if (old.box !== next.box && next.box !== 'other') {
    changes.push({ key: 'box.enabled', value: next.box !== 'off' });
    if (next.box !== 'off') changes.push({ key: 'box.backend', value: next.box });
  }
  return changes;
}

/** The environment rows that count: blank names dropped, names trimmed. */
export function envKey(env: readonly EnvVar[]): string {
  return JSON.stringify(env.filter((row) => row.name.trim() !== '').map((row) => [row.name.trim(), row.value]));
}

export interface FormDiff {
  changes: ConfigChange[];
  envChanged: boolean;
  proxyChanged: boolean;
  dirty: boolean;
}

export function formDiff(initial: SettingsForm, form: SettingsForm): FormDiff {
  const changes = diffChanges(initial, form);
  const envChanged = envKey(initial.env) !== envKey(form.env);
  const proxyChanged = initial.passSystemProxy !== form.passSystemProxy;
  return { changes, envChanged, proxyChanged, dirty: changes.length > 0 || envChanged || proxyChanged };
}

/** The arguments of save_settings for the edited form. */
export function saveArguments(form: SettingsForm, diff: FormDiff) {
  return {
    changes: diff.changes,
    // Blank rows go too: the native side trims names and drops the empty ones.
    env: form.env,
    passSystemProxy: diff.proxyChanged ? form.passSystemProxy : null,
    restart: true,
  };
}

export type SavedMessage = 'savedRestarted' | 'saved' | 'savedNextStart';

/** Which "saved" text a successful save shows. */
export function savedMessage(restarted: boolean, wasRunning: boolean): SavedMessage {
  if (restarted) return 'savedRestarted';
  return wasRunning ? 'saved' : 'savedNextStart';
}

/** The detected proxies worth showing: HTTPS (else HTTP), then SOCKS. */
export function detectedProxies(proxy: SettingsView['system_proxy'] | null | undefined): string[] {
  const web = proxy?.https || proxy?.http || '';
  return [web, proxy?.socks || ''].filter((v) => v !== '');
}

/** The tool timeout while it is typed: digits and points only. */
export function cleanTimeout(text: string): string {
  return text.replace(/[^0-9.]/g, '');
}

/** An environment variable name while it is typed: upper case, A–Z, 0–9 and "_". */
export function cleanEnvName(text: string): string {
  return text.toUpperCase().replace(/[^A-Z0-9_]/g, '');
}
