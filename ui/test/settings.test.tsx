import { act, fireEvent, render, screen, within } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { deferred, fake, settingsViewOf, statusOf, useFakeClock } from './fakeBridge';

vi.mock('../src/bridge', async () => (await import('./fakeBridge')).bridgeModule);

const { LauncherPanel } = await import('../src/LauncherPanel');
const i18n = await import('../src/i18n');
const form = await import('../src/view/settings/form');
const en = i18n.TRANSLATION_TABLES.en;

type View = ReturnType<typeof settingsViewOf>;
type Form = import('../src/view/settings/form').SettingsForm;

afterEach(() => {
  i18n.setLanguage('en');
});

const ALL_NULL = {
  'api.webhook_prefix': null,
  'box.backend': null,
  'box.enabled': null,
  'plugin.github_mirror.enabled': null,
  'plugin.tool_call_timeout_seconds': null,
  'proxy.http': null,
  'proxy.https': null,
};

describe('formFromSettings', () => {
  it('reads every value as text, with the defaults for null and missing values', () => {
    expect(form.formFromSettings(settingsViewOf({ values: ALL_NULL }) as never)).toEqual({
      proxyHttp: '',
      proxyHttps: '',
      webhookPrefix: '',
      githubMirror: true,
      toolTimeout: '180',
      boxBackend: 'local',
      box: 'other',
      env: [{ name: 'HF_ENDPOINT', value: 'https://hf-mirror.example' }],
      passSystemProxy: true,
    });
    const f = form.formFromSettings(
      settingsViewOf({
        values: {
          'proxy.http': 8080,
          'proxy.https': true,
          'plugin.tool_call_timeout_seconds': 12.5,
          'plugin.github_mirror.enabled': false,
          'box.enabled': false,
          'box.backend': 'host',
        },
        pass_system_proxy: false,
      }) as never,
    );
    expect(f).toMatchObject({
      proxyHttp: '8080',
      proxyHttps: 'true',
      toolTimeout: '12.5',
      githubMirror: false,
      boxBackend: 'host',
      box: 'off',
      passSystemProxy: false,
    });
  });

  it.each([
    [{ 'box.enabled': true, 'box.backend': 'host' }, 'host'],
    [{ 'box.enabled': null, 'box.backend': 'docker' }, 'docker'],
    [{ 'box.enabled': true, 'box.backend': 'Docker' }, 'other'],
    [{ 'box.enabled': 'false', 'box.backend': 'local' }, 'other'],
    [{ 'box.enabled': false, 'box.backend': 'docker' }, 'off'],
  ])('sandbox %j shows as %s', (values, box) => {
    expect(form.formFromSettings(settingsViewOf({ values }) as never).box).toBe(box);
  });
});

describe('the changes a save sends', () => {
  const base = (values: Record<string, unknown> = {}, extra: Record<string, unknown> = {}) =>
    form.formFromSettings(settingsViewOf({ values: { ...ALL_NULL, ...values }, ...extra }) as never);
  const cases: [string, Form, (f: Form) => Form, unknown[], boolean, Partial<Record<string, unknown>>?][] = [
    ['all-null values, nothing edited', base(), (f) => f, [], false],
    ['timeout "0"', base(), (f) => ({ ...f, toolTimeout: '0' }), [], false],
    ['timeout "."', base(), (f) => ({ ...f, toolTimeout: '.' }), [], false],
    ['timeout ""', base(), (f) => ({ ...f, toolTimeout: '' }), [], false],
    [
      'timeout "30"',
      base(),
      (f) => ({ ...f, toolTimeout: '30' }),
      [{ key: 'plugin.tool_call_timeout_seconds', value: 30 }],
      true,
    ],
    [
      'timeout "007"',
      base(),
      (f) => ({ ...f, toolTimeout: '007' }),
      [{ key: 'plugin.tool_call_timeout_seconds', value: 7 }],
      true,
    ],
    ['timeout "1.2.3"', base(), (f) => ({ ...f, toolTimeout: '1.2.3' }), [], false],
    [
      'a trailing blank after the HTTP proxy',
      base({ 'proxy.http': 'http://127.0.0.1:7890' }),
      (f) => ({ ...f, proxyHttp: 'http://127.0.0.1:7890 ' }),
      [{ key: 'proxy.http', value: 'http://127.0.0.1:7890' }],
      true,
    ],
    [
      'sandbox "off" from docker',
      base({ 'box.enabled': true, 'box.backend': 'docker' }),
      (f) => ({ ...f, box: 'off' }),
      [{ key: 'box.enabled', value: false }],
      true,
    ],
    [
      'sandbox "docker" from "off"',
      base({ 'box.enabled': false }),
      (f) => ({ ...f, box: 'docker' }),
      [
        { key: 'box.enabled', value: true },
        { key: 'box.backend', value: 'docker' },
      ],
      true,
    ],
    [
      'sandbox "other" left alone',
      base({ 'box.backend': 'local' }),
      (f) => ({ ...f, proxyHttps: 'x' }),
      [{ key: 'proxy.https', value: 'x' }],
      true,
    ],
    [
      'a blank environment row',
      base(),
      (f) => ({ ...f, env: [...f.env, { name: '  ', value: 'ignored' }] }),
      [],
      false,
      {
        env: [
          { name: 'HF_ENDPOINT', value: 'https://hf-mirror.example' },
          { name: '  ', value: 'ignored' },
        ],
      },
    ],
    [
      'a renamed variable whose trimmed name is the same',
      base(),
      (f) => ({ ...f, env: [{ name: ' HF_ENDPOINT ', value: 'https://hf-mirror.example' }] }),
      [],
      false,
    ],
    [
      'a changed variable value',
      base(),
      (f) => ({ ...f, env: [{ name: 'HF_ENDPOINT', value: 'https://hf.example' }] }),
      [],
      true,
      { passSystemProxy: null },
    ],
    [
      'the proxy switch toggled twice, saved with another change',
      base(),
      (f) => ({ ...f, passSystemProxy: !!f.passSystemProxy, webhookPrefix: ' https://hook.example/ ' }),
      [{ key: 'api.webhook_prefix', value: 'https://hook.example/' }],
      true,
      { passSystemProxy: null },
    ],
    [
      'the proxy switch turned off',
      base(),
      (f) => ({ ...f, passSystemProxy: false }),
      [],
      true,
      { passSystemProxy: false },
    ],
    [
      'every field at once, in the fixed order',
      base(),
      (f) => ({
        ...f,
        box: 'host',
        toolTimeout: '60',
        githubMirror: false,
        webhookPrefix: 'https://w',
        proxyHttps: 'https://s',
        proxyHttp: 'http://h',
      }),
      [
        { key: 'proxy.http', value: 'http://h' },
        { key: 'proxy.https', value: 'https://s' },
        { key: 'api.webhook_prefix', value: 'https://w' },
        { key: 'plugin.github_mirror.enabled', value: false },
        { key: 'plugin.tool_call_timeout_seconds', value: 60 },
        { key: 'box.enabled', value: true },
        { key: 'box.backend', value: 'host' },
      ],
      true,
    ],
  ];
  it.each(cases)('%s', (_name, initial, edit, changes, dirty, args) => {
    const edited = edit(initial);
    const diff = form.formDiff(initial, edited);
    expect(diff.changes).toEqual(changes);
    expect(diff.dirty).toBe(dirty);
    if (args) expect(form.saveArguments(edited, diff)).toMatchObject({ ...args, changes, restart: true });
  });
});

describe('small rules of the view', () => {
  it.each([
    [true, true, 'savedRestarted'],
    [true, false, 'savedRestarted'],
    [false, true, 'saved'],
    [false, false, 'savedNextStart'],
  ])('restarted %s, running when saved %s: %s', (restarted, running, key) => {
    expect(form.savedMessage(restarted, running)).toBe(key);
  });

  it.each([
    [{ http: 'http://a:1', https: 'http://b:2', socks: 'socks5://c:3' }, ['http://b:2', 'socks5://c:3']],
    [{ http: 'http://a:1', https: '', socks: null }, ['http://a:1']],
    [{ http: null, https: null, socks: 'socks5://c:3' }, ['socks5://c:3']],
    [{ http: null, https: null, socks: null }, []],
  ])('detected proxy %j', (proxy, shown) => {
    expect(form.detectedProxies(proxy)).toEqual(shown);
  });

  it('cleans names and timeouts while they are typed', () => {
    expect(form.cleanEnvName('my-var x')).toBe('MYVARX');
    expect(form.cleanEnvName('http_proxy2')).toBe('HTTP_PROXY2');
    expect(form.cleanTimeout('1a2.5 s')).toBe('12.5');
  });
});

// The view inside the real root, driven through the fake bridge.
describe('SettingsScreen', () => {
  const flush = useFakeClock();

  async function openSettings(phase: string, view: View | null = settingsViewOf(), { telemetry = true } = {}) {
    fake.on('status', () => statusOf(phase));
    if (view) fake.on('get_settings', () => view);
    fake.on('get_telemetry', () => {
      if (!telemetry) throw 'unknown command';
      return true;
    });
    render(<LauncherPanel />);
    await flush();
    fireEvent.click(screen.getByTestId('settings-button'));
    await flush();
  }
  const q = (id: string) => screen.queryByTestId(id);
  const input = (id: string) => screen.getByTestId(id) as HTMLInputElement;
  const type = async (el: HTMLInputElement, value: string) => {
    el.value = value;
    fireEvent.input(el);
    await flush();
  };
  const save = () => screen.getByTestId('settings-save') as HTMLButtonElement;
  const sections = () =>
    [...screen.getByTestId('settings-screen').querySelectorAll('[data-testid^="settings-"]')]
      .map((e) => (e as HTMLElement).dataset.testid)
      .filter(
        (id) =>
          id &&
          /^settings-(appearance|not-installed|loading|version|system-proxy|no-config|network|sandbox|plugins|env|migrate|telemetry|file|instance|footer)$/.test(
            id,
          ),
      );

  it('shows its sections in order once get_settings answers', async () => {
    const reply = deferred<View>();
    fake.on('get_settings', () => reply.promise);
    await openSettings('running', null);
    expect(sections()).toEqual(['settings-appearance', 'settings-loading']);
    reply.resolve(settingsViewOf({ config_exists: false }));
    await flush();
    await flush();
    expect(sections()).toEqual([
      'settings-appearance',
      'settings-version',
      'settings-system-proxy',
      'settings-no-config',
      'settings-network',
      'settings-sandbox',
      'settings-plugins',
      'settings-env',
      'settings-migrate',
      'settings-telemetry',
      'settings-file',
      'settings-instance',
      'settings-footer',
    ]);
    expect(q('settings-port')?.textContent).toBe('5300');
    expect(q('settings-detected-proxy')?.textContent).toBe(en.settings.systemProxyNone);
    expect(save().disabled).toBe(true);
    expect(save().textContent).toBe(en.settings.saveRestart);
  });

  it('not installed: only the appearance and the not-installed card, no settings asked for', async () => {
    await openSettings('not_installed');
    expect(sections()).toEqual(['settings-appearance', 'settings-not-installed']);
    expect(fake.callsOf('get_settings')).toHaveLength(0);
  });

  it('a failed first get_settings keeps the spinner', async () => {
    fake.on('get_settings', () => {
      throw 'settings unavailable';
    });
    await openSettings('running', null);
    expect(sections()).toEqual(['settings-appearance', 'settings-loading']);
  });

  it('without telemetry answers there is no usage-data card', async () => {
    await openSettings('stopped', settingsViewOf(), { telemetry: false });
    expect(q('settings-instance')).toBeTruthy();
    expect(q('settings-telemetry')).toBeNull();
  });

  it('config.yaml missing: the warning, locked server settings, editable and savable variables', async () => {
    await openSettings('stopped', settingsViewOf({ config_exists: false }));
    expect(q('settings-no-config')?.textContent).toBe(en.settings.noConfig);
    for (const id of ['settings-proxy-http', 'settings-proxy-https', 'settings-webhook', 'settings-tool-timeout'])
      expect(input(id).disabled).toBe(true);
    expect((q('settings-github-mirror') as HTMLButtonElement).disabled).toBe(true);
    for (const b of within(screen.getByTestId('settings-box')).getAllByRole('button'))
      expect((b as HTMLButtonElement).disabled).toBe(true);
    await type(input('settings-env-value'), 'https://other.example');
    expect(save().disabled).toBe(false);
    expect(q('settings-unsaved')?.textContent).toBe(en.settings.unsaved);
  });

  it('the sandbox other than host, docker or off selects nothing and shows the backend', async () => {
    await openSettings('running', settingsViewOf({ values: ALL_NULL }));
    const pressed = within(screen.getByTestId('settings-box'))
      .getAllByRole('button')
      .map((b) => b.getAttribute('aria-pressed'));
    expect(pressed).toEqual(['false', 'false', 'false']);
    expect(q('settings-box-backend')?.textContent).toBe('box.backend: local');
    expect(q('settings-box-warning')).toBeNull();
    fireEvent.click(within(screen.getByTestId('settings-box')).getByText(en.settings.boxHost));
    await flush();
    expect(q('settings-box-warning')?.textContent).toBe(en.settings.boxHostWarn);
    expect(q('settings-box-backend')).toBeNull();
  });

  it('cleans the timeout and variable names as they are typed', async () => {
    await openSettings('running');
    await type(input('settings-tool-timeout'), '4a5.s');
    expect(input('settings-tool-timeout').value).toBe('45.');
    fireEvent.click(screen.getByTestId('settings-env-add'));
    await flush();
    const names = screen.getAllByTestId('settings-env-name') as HTMLInputElement[];
    expect(names).toHaveLength(2);
    await type(names[1], 'my-var x');
    expect(names[1].value).toBe('MYVARX');
    await type(names[1], 'MYVARX-');
    expect(names[1].value).toBe('MYVARX');
    await type(input('settings-proxy-http'), ' http://a b ');
    expect(input('settings-proxy-http').value).toBe(' http://a b ');
  });

  it('Save sends the edits, reloads, and says the server restarted with its warnings', async () => {
    let reloaded = settingsViewOf();
    fake.on('save_settings', () => ({ warnings: ['box.backend docker needs Docker'], restarted: true }));
    await openSettings('running');
    fake.on('get_settings', () => reloaded);
    await type(input('settings-tool-timeout'), '30');
    fireEvent.click(screen.getByTestId('settings-env-add'));
    await flush();
    await type((screen.getAllByTestId('settings-env-name') as HTMLInputElement[])[1], 'MY_VAR');
    await type((screen.getAllByTestId('settings-env-value') as HTMLInputElement[])[1], ' spaced ');
    reloaded = settingsViewOf({
      values: { ...settingsViewOf().values, 'plugin.tool_call_timeout_seconds': 30 },
      env: [...settingsViewOf().env, { name: 'MY_VAR', value: ' spaced ' }],
    });
    fireEvent.click(save());
    await flush();
    expect(fake.callsOf('save_settings').map((c) => c.args)).toEqual([
      {
        changes: [{ key: 'plugin.tool_call_timeout_seconds', value: 30 }],
        env: [
          { name: 'HF_ENDPOINT', value: 'https://hf-mirror.example' },
          { name: 'MY_VAR', value: ' spaced ' },
        ],
        passSystemProxy: null,
        restart: true,
      },
    ]);
    expect(fake.callsOf('get_settings')).toHaveLength(2);
    const message = screen.getByTestId('settings-message');
    expect(message.dataset.kind).toBe('ok');
    expect(message.textContent).toContain(en.settings.savedRestarted);
    expect(screen.getAllByTestId('settings-warning').map((w) => w.textContent)).toEqual([
      'box.backend docker needs Docker',
    ]);
    // The reloaded settings are the new starting point: nothing is unsaved.
    expect(input('settings-tool-timeout').value).toBe('30');
    expect(save().disabled).toBe(true);
    expect(q('settings-unsaved')).toBeNull();
  });

  it.each([
    ['stopped', false, en.settings.savedNextStart],
    ['running', false, en.settings.saved],
  ])('a save while %s that restarted %s says "%s"', async (phase, restarted, text) => {
    fake.on('save_settings', () => ({ warnings: [], restarted }));
    await openSettings(phase);
    expect(save().textContent).toBe(phase === 'running' ? en.settings.saveRestart : en.settings.save);
    fireEvent.click(screen.getByTestId('settings-github-mirror'));
    await flush();
    fireEvent.click(save());
    await flush();
    expect(screen.getByTestId('settings-message').textContent).toBe(text);
  });

  it('shows Saving while the save runs and a refusal unchanged, keeping the edits', async () => {
    const reply = deferred<unknown>();
    fake.on('save_settings', () => reply.promise);
    await openSettings('running');
    await type(input('settings-proxy-http'), 'http://127.0.0.1:7890');
    fireEvent.click(save());
    await flush();
    expect(save().textContent).toBe(en.settings.saving);
    expect(save().disabled).toBe(true);
    expect(input('settings-proxy-http').disabled).toBe(true);
    reply.reject('invalid environment variable name: 1ABC');
    await flush();
    const message = screen.getByTestId('settings-message');
    expect([message.dataset.kind, message.textContent]).toEqual(['error', 'invalid environment variable name: 1ABC']);
    expect(input('settings-proxy-http').value).toBe('http://127.0.0.1:7890');
    expect(save().disabled).toBe(false);
    expect(fake.callsOf('get_settings')).toHaveLength(1);
  });

  it('a failed reload after a save shows the reload’s error instead of the saved text', async () => {
    fake.on('save_settings', () => ({ warnings: [], restarted: true }));
    await openSettings('running');
    fake.on('get_settings', () => {
      throw 'settings.json is not readable';
    });
    fireEvent.click(screen.getByTestId('settings-system-proxy-switch'));
    await flush();
    fireEvent.click(save());
    await flush();
    expect(fake.callsOf('save_settings')[0].args.passSystemProxy).toBe(false);
    expect(screen.getByTestId('settings-message').textContent).toBe('settings.json is not readable');
  });

  it('while the phase is busy Save, the version buttons and migrate are disabled; the rest is not', async () => {
    await openSettings('running');
    await type(input('settings-proxy-http'), 'http://p');
    await act(() => fake.emit('status', statusOf('restarting')));
    await flush();
    for (const id of ['settings-save', 'settings-check-update', 'settings-migrate-open'])
      expect((screen.getByTestId(id) as HTMLButtonElement).disabled).toBe(true);
    expect(input('settings-proxy-http').disabled).toBe(false);
    expect((q('settings-open-config') as HTMLButtonElement).disabled).toBe(false);
    await act(() => fake.emit('status', statusOf('stopped')));
    await flush();
    expect(save().disabled).toBe(false);
  });

  it('the version card checks, keeps a result across a failed check, and upgrades without the run wrapper', async () => {
    let fail = false;
    fake.on('check_update', () => {
      if (fail) throw 'cannot read the release index';
      return { current: '4.2.0', latest: '4.2.0', available: false };
    });
    await openSettings('running');
    expect(q('settings-version-current')?.textContent).toBe('4.2.0');
    fireEvent.click(screen.getByTestId('settings-check-update'));
    await flush();
    expect(q('settings-update-result')?.textContent).toBe(en.settings.upToDate);
    fail = true;
    fireEvent.click(screen.getByTestId('settings-check-update'));
    await flush();
    expect(q('settings-update-error')?.textContent).toBe('cannot read the release index');
    expect(q('settings-update-result')?.textContent).toBe(en.settings.upToDate);

    fail = false;
    fake.on('check_update', () => ({ current: '4.2.0', latest: '4.3.0', available: true }));
    fireEvent.click(screen.getByTestId('settings-check-update'));
    await flush();
    expect(q('settings-update-error')).toBeNull();
    expect(q('settings-update-result')?.textContent).toBe(
      `${en.settings.updateAvailable('4.3.0')} · ${en.settings.upgradeHint}`,
    );
    expect(q('settings-upgrade')?.textContent).toBe('Upgrade 4.3.0');
    const statusCalls = fake.callsOf('status').length;
    fireEvent.click(screen.getByTestId('settings-upgrade'));
    await flush();
    expect(fake.callsOf('upgrade').map((c) => c.args)).toEqual([{}]);
    // The run wrapper would refresh the status at once.
    expect(fake.callsOf('status')).toHaveLength(statusCalls);
  });

  it('the usage-data switch shows the new value at once and turns back when the change fails', async () => {
    let fail = false;
    fake.on('set_telemetry', () => {
      if (fail) throw 'disk full';
      return null;
    });
    await openSettings('running');
    const toggle = screen.getByTestId('settings-telemetry-switch');
    expect(toggle.getAttribute('role')).toBe('switch');
    expect(toggle.getAttribute('aria-checked')).toBe('true');
    fireEvent.click(toggle);
    await flush();
    expect(toggle.getAttribute('aria-checked')).toBe('false');
    fail = true;
    fireEvent.click(toggle);
    expect(toggle.getAttribute('aria-checked')).toBe('true');
    await flush();
    expect(toggle.getAttribute('aria-checked')).toBe('false');
    expect(fake.callsOf('set_telemetry').map((c) => c.args)).toEqual([{ enabled: false }, { enabled: true }]);
    expect(q('settings-message')).toBeNull();
  });

  it('the configuration-file button reports its failure; the data folder asks for "data"', async () => {
    fake.on('open_config_file', () => {
      throw 'config.yaml does not exist yet; start Pelorin once first';
    });
    await openSettings('stopped');
    fireEvent.click(screen.getByTestId('settings-open-config'));
    fireEvent.click(screen.getByTestId('settings-open-data'));
    await flush();
    expect(screen.getByTestId('settings-message').textContent).toBe(
      'config.yaml does not exist yet; start Pelorin once first',
    );
    expect(fake.callsOf('open_folder').map((c) => c.args)).toEqual([{ kind: 'data' }]);
  });

  it('is built afresh on every visit', async () => {
    fake.on('check_update', () => ({ current: '4.2.0', latest: '4.2.0', available: false }));
    await openSettings('running');
    await type(input('settings-proxy-http'), 'http://edited');
    fireEvent.click(screen.getByTestId('settings-check-update'));
    await flush();
    fireEvent.click(screen.getByTestId('settings-back'));
    await flush();
    expect(screen.getByTestId('card-status')).toBeTruthy();
    fireEvent.click(screen.getByTestId('settings-button'));
    await flush();
    expect(input('settings-proxy-http').value).toBe('');
    expect(q('settings-update-result')).toBeNull();
    expect(q('settings-unsaved')).toBeNull();
    expect(fake.callsOf('get_settings')).toHaveLength(2);
    expect(fake.callsOf('get_telemetry')).toHaveLength(2);
  });

  it('names each variable row’s fields and delete button by the row, and moves the focus with added and deleted rows', async () => {
    await openSettings('running');
    fireEvent.click(screen.getByTestId('settings-env-add'));
    await flush();
    const names = () =>
      screen
        .getAllByTestId('settings-env-row')
        .map((row) =>
          ['settings-env-name', 'settings-env-value', 'settings-env-delete'].map((id) =>
            within(row).getByTestId(id).getAttribute('aria-label'),
          ),
        );
    expect(names()).toEqual([
      ['Name of variable 1', 'Value of HF_ENDPOINT', 'Remove HF_ENDPOINT'],
      ['Name of variable 2', 'Value of variable 2', 'Remove variable 2'],
    ]);
    // The added row's name field has the focus; its name names the row once typed.
    const added = screen.getAllByTestId('settings-env-name')[1] as HTMLInputElement;
    expect(document.activeElement).toBe(added);
    await type(added, 'MY_VAR');
    expect(names()[1]).toEqual(['Name of variable 2', 'Value of MY_VAR', 'Remove MY_VAR']);

    // Deleting the first row leaves the focus on the delete button now in its
    // place; deleting the last moves it to the add button.
    const deletes = () => screen.getAllByTestId('settings-env-delete');
    deletes()[0].focus();
    fireEvent.click(deletes()[0]);
    await flush();
    expect(document.activeElement).toBe(deletes()[0]);
    expect(deletes()[0].getAttribute('aria-label')).toBe('Remove MY_VAR');
    fireEvent.click(deletes()[0]);
    await flush();
    expect(q('settings-env-row')).toBeNull();
    expect(document.activeElement).toBe(screen.getByTestId('settings-env-add'));
  });

  it('takes the focus to its heading as it opens, and gives it back to the settings button', async () => {
    await openSettings('running');
    expect(document.activeElement).toBe(screen.getByRole('heading', { level: 1 }));
    fireEvent.click(screen.getByTestId('settings-back'));
    await flush();
    expect(document.activeElement).toBe(screen.getByTestId('settings-button'));
  });

  it('labels every input and follows the language', async () => {
    await openSettings('running');
    for (const label of [
      en.settings.proxyHttp,
      en.settings.proxyHttps,
      en.settings.webhookPrefix,
      en.settings.toolTimeout,
    ])
      expect(screen.getByLabelText(label).tagName).toBe('INPUT');
    expect(screen.getByLabelText(en.settings.githubMirror).getAttribute('role')).toBe('switch');
    expect(screen.getByLabelText(en.appearance.language).tagName).toBe('SELECT');
    const timeout = input('settings-tool-timeout');
    expect([timeout.getAttribute('inputmode'), timeout.getAttribute('autocapitalize')]).toEqual(['decimal', 'off']);
    fireEvent.change(screen.getByTestId('settings-language'), { target: { value: 'zh-Hans' } });
    await flush();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe(
      i18n.TRANSLATION_TABLES['zh-Hans'].settings.title,
    );
  });
});
