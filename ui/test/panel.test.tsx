import { act, fireEvent, render, screen, within } from '@testing-library/preact';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { advance, fake, flush, settingsViewOf, statusOf, useFakeClock } from './fakeBridge';

vi.mock('../src/bridge', async () => (await import('./fakeBridge')).bridgeModule);

const { LauncherPanel } = await import('../src/LauncherPanel');
const { LINES_DRAW_MS } = await import('../src/runtime/useLauncherStatus');
const i18n = await import('../src/i18n');
const { formatBytes, installStepState } = await import('../src/view/format');
const { RECENT_LINES, splitRecent } = await import('../src/view/LogPanel');
const en = i18n.TRANSLATION_TABLES.en;

useFakeClock(new Date('2025-01-01T00:00:00Z'));
afterEach(() => {
  i18n.setLanguage('en');
});

const setStatus = (phase: string, extra: Record<string, unknown> = {}) => {
  const s = statusOf(phase, extra);
  fake.on('status', () => s);
  return act(() => fake.emit('status', s));
};
// Lines as the shell hands them over, one call each, and the time the panel
// may take to draw them.
const log = async (op: string, ...lines: string[]) => {
  act(() => {
    for (const line of lines) fake.emit('plctl-log', { op, line });
  });
  await advance(LINES_DRAW_MS);
};

async function mount(phase: string | null, extra: Record<string, unknown> = {}) {
  if (phase) fake.on('status', () => statusOf(phase, extra));
  const view = render(<LauncherPanel />);
  await flush();
  return view;
}

const stepStates = () => screen.getAllByTestId('step-row').map((r) => r.dataset.state);

describe('formatBytes', () => {
  it.each([
    [1_572_864, '1.5 MB'],
    [1_073_741_824, '1.00 GB'],
    [1_610_612_736, '1.50 GB'],
    [1_048_575, '1024 KB'],
    [1_048_576, '1.0 MB'],
    [512, '1 KB'],
    [511, '0 KB'],
    [100, '0 KB'],
    [0, '0 KB'],
    [-5000, '0 KB'],
  ])('%i -> %s', (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});

describe('install step states', () => {
  it.each([
    [0, null, ['active', 'todo', 'todo', 'todo', 'todo', 'todo']],
    [2, 2, ['done', 'done', 'failed', 'todo', 'todo', 'todo']],
    [3, 2, ['done', 'done', 'failed', 'active', 'todo', 'todo']],
    [6, null, ['done', 'done', 'done', 'done', 'done', 'done']],
    [6, 5, ['done', 'done', 'done', 'done', 'done', 'failed']],
  ])('doneSteps %i, failedStep %j', (done, failed, states) => {
    expect([0, 1, 2, 3, 4, 5].map((i) => installStepState(i, done, failed))).toEqual(states);
  });
});

describe('start-up', () => {
  it('sends set_ui_prefs first, then the status, then listens; asks for instances once not installed', async () => {
    await mount('not_installed');
    const cmds = fake.calls.map((c) => c.cmd);
    expect(cmds.slice(0, 3)).toEqual(['set_ui_prefs', 'status', 'list_instances']);
    expect(fake.calls[0].args).toEqual({ trayLabels: i18n.trayLabels(), plctlLanguage: 'en' });
    for (const event of ['status', 'plctl-log', 'desktop-login', 'open-settings'])
      expect(fake.listenerCount(event), event).toBe(1);
  });

  it('shows the loading card and no version before the first status; settings waits for a status', async () => {
    fake.on('status', () => new Promise(() => {}));
    await mount(null);
    expect(screen.getByTestId('card-loading')).toBeTruthy();
    expect(within(screen.getByTestId('card-loading')).getByRole('img').getAttribute('aria-label')).toBe('Loading');
    expect(screen.getByTestId('phase-announcer').textContent).toBe('');
    expect(screen.queryByTestId('app-version')).toBeNull();
    fireEvent.click(screen.getByTestId('settings-button'));
    expect(screen.getByTestId('panel').dataset.view).toBe('settings');
    expect(screen.getByTestId('card-loading')).toBeTruthy();
    expect(fake.callsOf('list_instances')).toHaveLength(0);
  });

  it('a failing first status keeps the loading card and shows the error; a later status keeps the text', async () => {
    let fail = true;
    fake.on('status', () => {
      if (fail) throw 'launcher not ready';
      return statusOf('stopped');
    });
    render(<LauncherPanel />);
    await flush();
    expect(screen.getByTestId('card-loading')).toBeTruthy();
    expect(screen.getByTestId('error-card').textContent).toContain('launcher not ready');
    fail = false;
    await advance(2000);
    expect(screen.getByTestId('card-status')).toBeTruthy();
    expect(screen.getByTestId('error-card').textContent).toContain('launcher not ready');
    expect(screen.getByTestId('app-version').textContent).toBe('v0.1.0-beta.2');
  });

  it('the open-settings event puts the settings view in place of the whole main view', async () => {
    fake.on('get_settings', () => settingsViewOf());
    await mount('running');
    act(() => fake.emit('open-settings', null));
    await flush();
    expect(screen.getByTestId('panel').dataset.view).toBe('settings');
    expect(screen.getByTestId('settings-screen')).toBeTruthy();
    for (const gone of ['settings-button', 'card-status', 'cloud-card', 'footer-docs'])
      expect(screen.queryByTestId(gone)).toBeNull();
  });

  it('a language change re-renders in the new language and sends set_ui_prefs; the same language sends nothing', async () => {
    await mount('stopped');
    act(() => i18n.setLanguage('zh-Hant'));
    await flush();
    expect(screen.getByTestId('start-button').textContent).toBe(i18n.TRANSLATION_TABLES['zh-Hant'].start);
    const prefs = fake.callsOf('set_ui_prefs');
    expect(prefs).toHaveLength(2);
    expect(prefs[1].args.plctlLanguage).toBe('zh');
    expect((prefs[1].args.trayLabels as Record<string, string>).quit).toBe(
      i18n.TRANSLATION_TABLES['zh-Hant'].tray.quit,
    );
    act(() => i18n.setLanguage('zh-Hant'));
    await flush();
    expect(fake.callsOf('set_ui_prefs')).toHaveLength(2);
  });
});

describe('phase cards', () => {
  it.each([
    ['not_installed', 'card-welcome'],
    ['installing', 'card-installing'],
    ['migrating', 'card-migrating'],
    ['running', 'card-status'],
    ['stopped', 'card-status'],
    ['starting', 'card-status'],
    ['configuring', 'card-status'],
    ['hibernating', 'card-status'],
  ])('%s shows %s', async (phase, testid) => {
    await mount(phase);
    expect(screen.getByTestId(testid)).toBeTruthy();
  });

  it('the welcome card installs through run and shows where', async () => {
    await mount('not_installed');
    expect(screen.getByTestId('install-hint').textContent).toBe('Install location: /home/u/.pelorin/desktop');
    expect(screen.getByTestId('install-hint').getAttribute('title')).toBe('/home/u/.pelorin/desktop');
    fireEvent.click(screen.getByTestId('install-button'));
    await flush();
    expect(fake.calls.map((c) => c.cmd).slice(-2)).toEqual(['install', 'status']);
  });

  it.each([
    ['two entries, one migrated', () => [{ dir: '/a' }, { dir: '/b', migrated_to: '/d' }], en.migrate.found(1)],
    ['every entry migrated', () => [{ dir: '/a', migrated_to: '/d' }], null],
    ['an empty list', () => [], null],
    [
      'a failing list',
      () => {
        throw 'unknown command';
      },
      null,
    ],
  ])('migration banner with %s', async (_name, reply, text) => {
    fake.on('list_instances', reply);
    await mount('not_installed');
    const banner = screen.queryByTestId('migrate-banner');
    if (text === null) expect(banner).toBeNull();
    else {
      expect(banner?.textContent).toContain(text);
      fireEvent.click(screen.getByTestId('migrate-open'));
      expect(screen.getByTestId('panel').dataset.migrate).toBe('panel');
    }
  });

  it('running: address, open, browser, restart and stop through the right wrappers', async () => {
    await mount('running', { endpoint: 'http://127.0.0.1:5300', version: '4.2.0' });
    expect(screen.getByTestId('phase-line').textContent).toContain('4.2.0');
    expect(screen.getByTestId('address-row').textContent).toContain('http://127.0.0.1:5300');
    fireEvent.click(screen.getByTestId('open-dashboard'));
    fireEvent.click(screen.getByTestId('open-browser'));
    await flush();
    const statusCalls = fake.callsOf('status').length;
    expect(statusCalls).toBe(1);
    fireEvent.click(screen.getByTestId('restart-button'));
    await flush();
    fireEvent.click(screen.getByTestId('stop-button'));
    await flush();
    expect(fake.calls.filter((c) => c.cmd !== 'set_ui_prefs').map((c) => c.cmd)).toEqual([
      'status',
      'open_dashboard',
      'open_in_browser',
      'restart',
      'status',
      'stop',
      'status',
    ]);
    for (const c of fake.calls) if (c.cmd !== 'set_ui_prefs') expect(c.args).toEqual({});
  });

  it('running with an empty endpoint: no address row, the buttons stay', async () => {
    await mount('running', { endpoint: '' });
    expect(screen.queryByTestId('address-row')).toBeNull();
    expect(screen.getByTestId('open-dashboard')).toBeTruthy();
  });

  it('an unknown phase: pulsing dot, no body, a disabled button without a label, and the error may show', async () => {
    await mount('hibernating', { last_error: 'odd state' });
    expect(screen.getByTestId('phase-dot').className).toContain('animate-pulse');
    const button = screen.getByTestId('busy-button') as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(button.textContent).toBe('');
    expect(screen.getByTestId('card-status').querySelector('p')).toBeNull();
    expect(screen.getByTestId('error-card').textContent).toContain('odd state');
  });

  it('starting at start-up, without a run of the panel, counts from the moment the panel saw it', async () => {
    await mount('starting', { version: '4.2.0' });
    await advance(29_000);
    expect(screen.getByTestId('phase-line').textContent).toContain(en.elapsed(29));
    expect(screen.queryByTestId('slow-hint')).toBeNull();
    await advance(2000);
    expect(screen.getByTestId('slow-hint').textContent).toBe(en.slowHint);
  });

  it.each([
    ['after an install the panel ran long before', 'install', 'not_installed', null],
    ['after a start the native side refused', 'start', 'stopped', 'busy: restart'],
  ])('a start from the tray %s counts from the moment the panel saw it', async (_, cmd, idle, refusal) => {
    await mount(idle, { version: '4.2.0' });
    if (refusal) fake.on(cmd, () => Promise.reject(refusal));
    const button = cmd === 'install' ? 'install-button' : 'start-button';
    fireEvent.click(screen.getByTestId(button));
    await flush();
    if (!refusal) {
      await setStatus('installing');
      await advance(170_000);
      expect(screen.getByTestId('phase-line').textContent).toContain(en.elapsed(170));
    }
    await setStatus('stopped', { version: '4.2.0' });
    await advance(10_000);
    // The tray starts the server: the panel never ran this operation.
    await setStatus('starting', { version: '4.2.0' });
    expect(screen.getByTestId('phase-line').textContent).toContain(en.elapsed(0));
    expect(screen.queryByTestId('slow-hint')).toBeNull();
    await advance(5000);
    expect(screen.getByTestId('phase-line').textContent).toContain(en.elapsed(5));
    expect(screen.queryByTestId('slow-hint')).toBeNull();
  });

  it('an install going on to start the server keeps counting from the install', async () => {
    await mount('not_installed');
    fireEvent.click(screen.getByTestId('install-button'));
    await flush();
    await setStatus('installing');
    await advance(60_000);
    await setStatus('starting', { version: '4.2.0' });
    await advance(1000);
    expect(screen.getByTestId('phase-line').textContent).toContain(en.elapsed(61));
  });

  it('starting after a run counts from that run and explains a slow first start after 30 s', async () => {
    await mount('stopped');
    fireEvent.click(screen.getByTestId('start-button'));
    await flush();
    await setStatus('starting', { version: '4.2.0' });
    await advance(29_000);
    expect(screen.getByTestId('phase-line').textContent).toContain(en.elapsed(29));
    expect(screen.queryByTestId('slow-hint')).toBeNull();
    await advance(2000);
    expect(screen.getByTestId('slow-hint').textContent).toBe(en.slowHint);
  });
});

describe('install checklist', () => {
  it('advances with the step lines and shows the live line only on the active step', async () => {
    await mount('installing');
    await log('install', '✓ Check prerequisites  0.2s', 'fetching uv 0.4.1');
    expect(stepStates()).toEqual(['done', 'active', 'todo', 'todo', 'todo', 'todo']);
    const lines = screen.getAllByTestId('live-line');
    expect(lines).toHaveLength(1);
    expect(within(screen.getAllByTestId('step-row')[1]).getByTestId('live-line').textContent).toBe('fetching uv 0.4.1');
  });

  it('a failed step shows no live line and stays failed after later check marks', async () => {
    await mount('installing');
    await log('install', '✓ a  1s', '✓ b  1s', 'compiling', '✗ c  1s');
    expect(stepStates()).toEqual(['done', 'done', 'failed', 'todo', 'todo', 'todo']);
    expect(screen.queryByTestId('live-line')).toBeNull();
    await log('install', '✓ c  1s');
    expect(stepStates()).toEqual(['done', 'done', 'failed', 'active', 'todo', 'todo']);
  });

  it('tells each step state and the phase in words for screen readers, in the panel language', async () => {
    await mount('installing');
    await log('install', '✓ a  1s', '✗ b  1s', '✓ b  1s');
    const spokenStates = () => screen.getAllByTestId('step-state-text').map((e) => e.textContent?.trim());
    expect(spokenStates()).toEqual([
      '(Done)',
      '(Failed)',
      '(In progress)',
      '(Not started)',
      '(Not started)',
      '(Not started)',
    ]);
    expect(screen.getAllByTestId('step-row').map((r) => r.getAttribute('aria-current'))).toEqual([
      null,
      null,
      'step',
      null,
      null,
      null,
    ]);
    const announcer = screen.getByTestId('phase-announcer');
    expect([announcer.getAttribute('role'), announcer.getAttribute('aria-live'), announcer.textContent]).toEqual([
      'status',
      'polite',
      'Installing',
    ]);
    await act(() => i18n.setLanguage('zh-Hans'));
    expect(spokenStates()[0]).toBe('(已完成)');
    expect(screen.getByTestId('phase-announcer').textContent).toBe('正在安装');
    await setStatus('running');
    expect(screen.getByTestId('phase-announcer')).toBe(announcer);
    expect(announcer.textContent).toBe('运行中');
  });

  it('all six done: no active step and no live line', async () => {
    await mount('installing');
    await log('install', ...Array.from({ length: 7 }, (_, i) => `✓ step ${i}  1s`), 'finishing');
    expect(stepStates()).toEqual(Array(6).fill('done'));
    expect(screen.queryByTestId('live-line')).toBeNull();
  });

  it('measures downloads during the package step and counts packages on its pill', async () => {
    let total = 10_000_000;
    fake.on('download_bytes', () => total);
    await mount('installing');
    await log('install', '✓ a  1s', '✓ b  1s');
    expect(fake.callsOf('download_bytes')).toHaveLength(0);
    await log('install', '✓ c  1s', 'Downloading numpy (12.1MiB)', 'Downloading torch (700MiB)', 'Downloaded numpy');
    await flush();
    expect(fake.callsOf('download_bytes')).toHaveLength(1);
    // The first sample is the baseline: nothing fetched yet, only the package count.
    expect(screen.getByTestId('live-counter').textContent).toBe('1 / 2 packages downloaded');
    total += 3 * 1_048_576;
    await advance(2000);
    expect(screen.getByTestId('live-counter').textContent).toBe(
      `${en.fetched('3.0 MB', '1.5 MB')} · 1 / 2 packages downloaded`,
    );
    await log('install', '✓ d  1s');
    await flush();
    expect(screen.queryByTestId('live-counter')).toBeNull();
    const calls = fake.callsOf('download_bytes').length;
    await advance(6000);
    expect(fake.callsOf('download_bytes').length).toBe(calls);
  });

  it('a meter that has fetched only 100 bytes shows 0 KB as the amount', async () => {
    let total = 0;
    fake.on('download_bytes', () => total);
    await mount('installing');
    await log('install', '✓ a  1s', '✓ b  1s', '✓ c  1s');
    await flush();
    expect(screen.queryByTestId('live-counter')).toBeNull();
    total = 100;
    await advance(2000);
    expect(screen.getByTestId('live-counter').textContent).toBe(en.fetched('0 KB', '0 KB'));
  });

  it.each([
    [3, 46_000, en.slowDownloadHint],
    [3, 44_000, null],
    [4, 46_000, en.slowHint],
    [5, 1000, en.slowHint],
  ])('with %i steps done after %i ms the hint is %j', async (done, ms, hint) => {
    await mount('not_installed');
    fireEvent.click(screen.getByTestId('install-button'));
    await flush();
    await setStatus('installing');
    await log('install', ...Array.from({ length: done }, (_, i) => `✓ step ${i}  1s`));
    await advance(ms);
    const hints = screen.queryAllByTestId('slow-hint').map((h) => h.textContent);
    expect(hints).toEqual(hint === null ? [] : [hint]);
  });

  it('from step 5 on follows the server log: live line and file tail', async () => {
    fake.on('log_tail', (args) => (args.lines === 1 ? '[t] INFO  app (a.py:3) migrating db' : 'L1\nL2'));
    await mount('installing');
    await log('install', '✓ a  1s', '✓ b  1s', '✓ c  1s', '✓ d  1s');
    await flush();
    expect(fake.callsOf('log_tail')).toHaveLength(0);
    await log('install', '✓ e  1s', 'plain line');
    await flush();
    const active = screen.getAllByTestId('step-row')[5];
    expect(within(active).getByTestId('live-line').textContent).toBe('migrating db');
    expect(screen.getByTestId('log-box').textContent).toContain('L1\nL2');
    expect(
      fake
        .callsOf('log_tail')
        .map((c) => c.args.lines)
        .sort(),
    ).toEqual([1, 120]);
  });
});

describe('migrating card', () => {
  it('shows the copy step, the live line and the log, open', async () => {
    fake.on('log_tail', () => '');
    await mount('migrating');
    await log('migrate', 'copying data/pelorin.db');
    expect(screen.getByTestId('card-migrating').textContent).toContain(en.migrate.steps[2]);
    expect(screen.getByTestId('live-line').textContent).toBe('copying data/pelorin.db');
    expect(screen.getByTestId('log-panel').dataset.open).toBe('true');
    expect(fake.callsOf('download_bytes').length).toBeGreaterThan(0);
  });
});

describe('error card', () => {
  it('waits while the phase is busy and offers retry by phase', async () => {
    await mount('configuring', { last_error: 'config.yaml is not valid' });
    expect(screen.queryByTestId('error-card')).toBeNull();
    await setStatus('stopped', { last_error: 'config.yaml is not valid' });
    expect(screen.getByTestId('error-card').textContent).toContain('config.yaml is not valid');
    fireEvent.click(screen.getByTestId('error-retry'));
    await flush();
    expect(fake.calls.map((c) => c.cmd).slice(-2)).toEqual(['start', 'status']);
  });

  it('the panel’s own error wins over the status error; running has no retry; logs opens the folder', async () => {
    fake.on('open_dashboard', () => {
      throw 'failed to open the Pelorin window: no display';
    });
    await mount('running', { last_error: 'old failure', endpoint: 'http://127.0.0.1:5300' });
    expect(screen.getByTestId('error-card').textContent).toContain('old failure');
    fireEvent.click(screen.getByTestId('open-dashboard'));
    await flush();
    const card = screen.getByTestId('error-card');
    expect(card.textContent).toContain('failed to open the Pelorin window: no display');
    expect(card.textContent).not.toContain('old failure');
    expect(screen.queryByTestId('error-retry')).toBeNull();
    fireEvent.click(within(card).getByText(en.logsFolder));
    await flush();
    expect(fake.callsOf('open_folder').at(-1)?.args).toEqual({ kind: 'logs' });
  });

  it('a failed install returns to the welcome card with retry installing again', async () => {
    fake.on('install', () => {
      throw 'busy: start';
    });
    await mount('not_installed');
    fireEvent.click(screen.getByTestId('install-button'));
    await flush();
    expect(screen.getByTestId('error-card').textContent).toContain('busy: start');
    fireEvent.click(screen.getByTestId('error-retry'));
    await flush();
    expect(fake.callsOf('install')).toHaveLength(2);
  });
});

describe('sign-in banner', () => {
  it('waiting offers cancel; a failure with text shows it; the next event replaces it', async () => {
    await mount('running');
    act(() => fake.emit('desktop-login', { error: null, phase: 'waiting' }));
    fireEvent.click(within(screen.getByTestId('login-waiting')).getByText(en.cancel));
    await flush();
    expect(fake.callsOf('cancel_login')).toHaveLength(1);
    act(() => fake.emit('desktop-login', { error: 'the server refused the sign-in', phase: 'failed' }));
    expect(screen.getByTestId('login-failed').textContent).toContain('the server refused the sign-in');
    expect(screen.queryByTestId('login-waiting')).toBeNull();
    act(() => fake.emit('desktop-login', { error: null, phase: 'cancelled' }));
    expect(screen.queryByTestId('login-failed')).toBeNull();
    act(() => fake.emit('desktop-login', { error: '', phase: 'failed' }));
    expect(screen.queryByTestId('login-failed')).toBeNull();
  });
});

describe('footer and cloud card', () => {
  it('open the folders, the maker’s documentation and marketplace origins, and the cloud page', async () => {
    const hosts = JSON.parse(readFileSync(resolve(process.cwd(), '../config/app.json'), 'utf8')).hosts;
    await mount('stopped');
    for (const id of ['footer-logs', 'footer-data', 'footer-docs', 'footer-market', 'cloud-cta'])
      fireEvent.click(screen.getByTestId(id));
    await flush();
    expect(fake.calls.slice(-5)).toEqual([
      { cmd: 'open_folder', args: { kind: 'logs' } },
      { cmd: 'open_folder', args: { kind: 'data' } },
      { cmd: 'open_link', args: { url: hosts.docs } },
      { cmd: 'open_link', args: { url: hosts.market } },
      { cmd: 'open_cloud', args: {} },
    ]);
  });
});

describe('address row', () => {
  it('copies the address and shows Copied for 1.5 s; a refused write changes nothing', async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    await mount('running', { endpoint: 'http://127.0.0.1:5300' });
    const button = screen.getByTestId('copy-address');
    fireEvent.click(button);
    await flush();
    expect(writeText).toHaveBeenCalledWith('http://127.0.0.1:5300');
    expect(button.textContent).toBe(en.copied);
    await advance(1400);
    expect(button.textContent).toBe(en.copied);
    await advance(200);
    expect(button.textContent).toBe(en.copy);
    writeText.mockRejectedValueOnce(new Error('denied'));
    fireEvent.click(button);
    await flush();
    expect(button.textContent).toBe(en.copy);
  });
});

describe('log panel', () => {
  it('toggles, narrows runs of blanks, adds the file tail and shows … when empty', async () => {
    fake.on('log_tail', (args) => (args.lines === 120 ? '' : ''));
    await mount('stopped');
    expect(screen.queryByTestId('log-box')).toBeNull();
    fireEvent.click(screen.getByTestId('log-toggle'));
    await flush();
    expect(screen.getByTestId('log-box').textContent).toBe('…');
    expect(screen.getByTestId('log-toggle').textContent).toBe(en.hideLogs);
    await log('start', '✓ Start service      1.0s', '  indented   line\tend');
    fake.on('log_tail', () => 'file one\nfile two');
    await advance(2000);
    expect(screen.getByTestId('log-box').textContent).toBe(
      '✓ Start service  1.0s\n  indented  line\tend\nfile one\nfile two',
    );
    fireEvent.click(screen.getByTestId('log-toggle'));
    const calls = fake.callsOf('log_tail').length;
    await advance(6000);
    expect(fake.callsOf('log_tail').length).toBe(calls);
  });

  it('the toggle says whether the log is open, and the open box is a named stop for the keyboard', async () => {
    await mount('stopped');
    const toggle = screen.getByTestId('log-toggle');
    expect([toggle.getAttribute('aria-expanded'), toggle.getAttribute('aria-controls')]).toEqual(['false', null]);
    fireEvent.click(toggle);
    await flush();
    const box = screen.getByTestId('log-box');
    expect([toggle.getAttribute('aria-expanded'), toggle.getAttribute('aria-controls')]).toEqual(['true', box.id]);
    expect([box.tabIndex, box.getAttribute('role'), box.getAttribute('aria-label')]).toEqual([
      0,
      'region',
      'Log output',
    ]);
  });

  it('splits the text before its newest lines, the line feed between standing for the break', () => {
    const cases: [string, string, number, string | null, string][] = [
      ['no text', '', 2, null, ''],
      ['fewer lines than kept', 'a\nb', 2, null, 'a\nb'],
      ['one line more', 'a\nb\nc', 2, 'a', 'b\nc'],
      ['an empty first line stays in the older part', '\nb\nc', 2, '', 'b\nc'],
      ['an empty last line counts', 'a\nb\n', 2, 'a', 'b\n'],
      ['many lines', 'a\nb\nc\nd\ne', 3, 'a\nb', 'c\nd\ne'],
    ];
    for (const [what, text, count, older, recent] of cases) {
      expect(splitRecent(text, count), what).toEqual([older, recent]);
      expect(older === null ? recent : `${older}\n${recent}`, what).toBe(text);
    }
  });

  it('a long log lays out its older lines apart from the newest, and copies as one text', async () => {
    await mount('stopped');
    fireEvent.click(screen.getByTestId('log-toggle'));
    const lines = Array.from({ length: RECENT_LINES + 5 }, (_, i) => `line ${i}`);
    await log('start', ...lines);
    const blocks = [...screen.getByTestId('log-box').children] as HTMLElement[];
    expect(blocks.map((b) => b.textContent)).toEqual([lines.slice(0, 5).join('\n'), lines.slice(5).join('\n')]);
    expect(blocks[0].style.contentVisibility).toBe('auto');
    expect(blocks[1].style.contentVisibility).toBe('');
  });

  it('the status card keeps its open log panel across phases', async () => {
    await mount('running');
    fireEvent.click(screen.getByTestId('log-toggle'));
    await setStatus('restarting');
    await setStatus('starting');
    await setStatus('running');
    expect(screen.getByTestId('log-panel').dataset.open).toBe('true');
  });
});
