import { fireEvent, render, screen, within } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import { deferred, fake, settingsViewOf, statusOf, useFakeClock } from './fakeBridge';

vi.mock('../src/bridge', async () => (await import('./fakeBridge')).bridgeModule);

const { LauncherPanel } = await import('../src/LauncherPanel');
const { defaultSelection, formatPlanSize, planLines } = await import('../src/view/migrate');
const en = (await import('../src/i18n')).TRANSLATION_TABLES.en;

describe('formatPlanSize', () => {
  it.each([
    [1_610_612_736, '1.5 GB'],
    [1_073_741_824, '1.0 GB'],
    [12_582_912, '12.0 MB'],
    [1_048_575, '1024 KB'],
    [2_048, '2 KB'],
    [511, '1 KB'],
    [0, '1 KB'],
  ])('%i -> %s', (n, text) => {
    expect(formatPlanSize(n)).toBe(text);
  });
});

describe('the default selection', () => {
  it.each([
    [[], null],
    [[{ dir: '/a', migrated_to: '/d' }, { dir: '/b' }], '/b'],
    [
      [
        { dir: '/a', migrated_to: '/d' },
        { dir: '/b', migrated_to: '/e' },
      ],
      '/a',
    ],
    [[{ dir: '/a', migrated_to: '' }, { dir: '/b' }], '/a'],
  ])('%j selects %s', (list, dir) => {
    expect(defaultSelection(list as never)).toBe(dir);
  });
});

describe('the plan lines', () => {
  it('reads what is there and leaves out what is not', () => {
    expect(planLines({ copied: { files: 0 } })).toEqual({
      driver: null,
      versions: null,
      files: { count: 0, bytes: 0 },
      warnings: [],
    });
    expect(
      planLines({
        source: { driver: 'docker-compose', core_version: '4.1.0' },
        target: { core_version: '4.2.0' },
        copied: { files: 12, bytes: 2048 },
        warnings: ['the source instance is running', 7],
      }),
    ).toEqual({
      driver: 'docker-compose',
      versions: ['4.1.0', '4.2.0'],
      files: { count: 12, bytes: 2048 },
      warnings: ['the source instance is running'],
    });
    expect(planLines({ source: { core_version: '4.1.0' }, target: {} }).versions).toBeNull();
    expect(planLines(null)).toEqual({ driver: null, versions: null, files: null, warnings: [] });
  });
});

const INSTANCES = [
  { dir: '/home/u/old-a', name: 'old-a', status: 'stopped', port: 5300, migrated_to: '/home/u/.pelorin/desktop' },
  { dir: '/home/u/pelorin', name: 'pelorin', status: 'running', port: 5310 },
  { dir: '/srv/x', name: 'x', status: 'unknown', port: 0 },
  { dir: '/srv/y', name: 'y', status: 'degraded' },
];
const PLAN = {
  source: { driver: 'docker', core_version: '4.1.0' },
  target: { core_version: '4.2.0' },
  copied: { files: 0 },
  warnings: ['the source instance is running; it will be stopped first'],
};

describe('MigrationDialog', () => {
  const flush = useFakeClock();
  const q = (id: string) => screen.queryByTestId(id);
  const confirmButton = () => screen.getByTestId('migrate-confirm') as HTMLButtonElement;
  const rows = () => screen.getAllByTestId('migrate-entry');

  // Opens the dialog from the welcome banner (not installed) or from the settings view.
  async function open(from: 'panel' | 'settings') {
    fake.on('status', () => statusOf(from === 'panel' ? 'not_installed' : 'running'));
    fake.on('get_settings', () => settingsViewOf());
    render(<LauncherPanel />);
    await flush();
    await flush();
    if (from === 'settings') {
      fireEvent.click(screen.getByTestId('settings-button'));
      await flush();
      screen.getByTestId('settings-migrate-open').focus();
      fireEvent.click(screen.getByTestId('settings-migrate-open'));
    } else {
      fireEvent.click(screen.getByTestId('migrate-open'));
    }
    await flush();
  }

  it('shows the list with statuses, ports and the migrated tag, and selects the first entry not migrated', async () => {
    fake.on('list_instances', () => INSTANCES);
    fake.on('migrate_plan', () => PLAN);
    await open('settings');
    const texts = rows().map((r) => r.textContent);
    expect(texts[0]).toContain(`old-a${en.migrate.status.stopped} · ${en.migrate.port} 5300${en.migrate.migrated}`);
    expect(texts[1]).toContain(`pelorin${en.migrate.status.running} · ${en.migrate.port} 5310`);
    expect(texts[2]).toBe(`x${en.migrate.status.unknown}/srv/x`);
    expect(texts[3]).toBe('ydegraded/srv/y');
    expect(rows().map((r) => r.getAttribute('aria-checked'))).toEqual(['false', 'true', 'false', 'false']);
    expect(screen.getAllByTestId('migrate-migrated')).toHaveLength(1);
    expect(within(rows()[1]).getByTitle('/home/u/pelorin')).toBeTruthy();
  });

  it.each([
    ['still loading', () => new Promise(() => {}), 'migrate-loading', en.migrate.loading],
    ['an empty list', () => [], 'migrate-none', en.migrate.none],
    [
      'a failed list',
      () => {
        throw 'plctl exited with code 2';
      },
      'migrate-none',
      en.migrate.none,
    ],
  ])('with %s: its text and confirm disabled', async (_name, reply, testid, text) => {
    fake.on('list_instances', reply);
    await open('settings');
    expect(q(testid)?.textContent).toBe(text);
    expect(confirmButton().disabled).toBe(true);
    expect(fake.callsOf('migrate_plan')).toHaveLength(0);
  });

  it('installed: loads the plan, shows its lines, and confirm starts migrate through run', async () => {
    fake.on('list_instances', () => INSTANCES);
    const plan = deferred<unknown>();
    fake.on('migrate_plan', () => plan.promise);
    await open('settings');
    expect(fake.callsOf('migrate_plan').map((c) => c.args)).toEqual([{ from: '/home/u/pelorin' }]);
    expect(q('migrate-plan')?.textContent).toBe(en.migrate.planLoading);
    expect(confirmButton().disabled).toBe(true);
    plan.resolve(PLAN);
    await flush();
    expect([...screen.getByTestId('migrate-plan-lines').children].map((p) => p.textContent)).toEqual([
      en.migrate.planDriver('docker'),
      en.migrate.planVersion('4.1.0', '4.2.0'),
      en.migrate.planFiles(0, '1 KB'),
      'the source instance is running; it will be stopped first',
    ]);
    expect(q('migrate-replace-warn')?.textContent).toBe(en.migrate.replaceWarn);
    expect(q('migrate-install-first')).toBeNull();

    const statusCalls = fake.callsOf('status').length;
    fireEvent.click(confirmButton());
    await flush();
    expect(fake.callsOf('migrate').map((c) => c.args)).toEqual([
      { from: '/home/u/pelorin', driver: 'docker', source: 'settings' },
    ]);
    expect(fake.callsOf('status').length).toBe(statusCalls + 1);
    expect(q('migrate-dialog')).toBeNull();
    expect(screen.getByTestId('panel').dataset.view).toBe('main');
  });

  it('not installed: no plan, the install-first note, and confirm sends no driver', async () => {
    fake.on('list_instances', () => INSTANCES);
    await open('panel');
    expect(q('migrate-install-first')?.textContent).toBe(en.migrate.installFirst);
    expect(q('migrate-plan')).toBeNull();
    expect(q('migrate-replace-warn')).toBeNull();
    fireEvent.click(rows()[0]);
    await flush();
    expect(confirmButton().disabled).toBe(false);
    fireEvent.click(confirmButton());
    await flush();
    expect(fake.callsOf('migrate_plan')).toHaveLength(0);
    expect(fake.callsOf('migrate').map((c) => c.args)).toEqual([
      { from: '/home/u/old-a', driver: null, source: 'panel' },
    ]);
  });

  it('a failed plan keeps confirm disabled until another entry is chosen; a plan without driver sends null', async () => {
    fake.on('list_instances', () => INSTANCES);
    fake.on('migrate_plan', ({ from }) => {
      if (from === '/home/u/pelorin') throw 'cannot plan the migration';
      return { copied: { files: 3, bytes: 1_610_612_736 } };
    });
    await open('settings');
    expect(q('migrate-plan-error')?.textContent).toBe('cannot plan the migration');
    expect(confirmButton().disabled).toBe(true);
    fireEvent.click(rows()[2]);
    await flush();
    expect(q('migrate-plan')?.textContent).toBe(en.migrate.planFiles(3, '1.5 GB'));
    fireEvent.click(confirmButton());
    await flush();
    expect(fake.callsOf('migrate')[0].args).toEqual({ from: '/srv/x', driver: null, source: 'settings' });
  });

  it('drops a plan that belongs to an earlier selection or arrives after the dialog closed', async () => {
    fake.on('list_instances', () => INSTANCES);
    const replies = new Map<string, ReturnType<typeof deferred<unknown>>>();
    fake.on('migrate_plan', ({ from }) => {
      const d = deferred<unknown>();
      replies.set(`${from}#${fake.callsOf('migrate_plan').length}`, d);
      return d.promise;
    });
    await open('settings');
    fireEvent.click(rows()[2]);
    await flush();
    expect(q('migrate-plan')?.textContent).toBe(en.migrate.planLoading);
    replies.get('/home/u/pelorin#1')!.resolve(PLAN);
    await flush();
    expect(q('migrate-plan')?.textContent).toBe(en.migrate.planLoading);
    replies.get('/srv/x#2')!.resolve({ copied: { files: 5, bytes: 2048 } });
    await flush();
    expect(q('migrate-plan')?.textContent).toBe(en.migrate.planFiles(5, '2 KB'));

    // Closed while asking; opened again: the old reply must not land in the new dialog.
    fireEvent.click(rows()[1]);
    await flush();
    fireEvent.click(screen.getByTestId('migrate-cancel'));
    await flush();
    fireEvent.click(screen.getByTestId('settings-migrate-open'));
    await flush();
    replies.get('/home/u/pelorin#3')!.resolve(PLAN);
    await flush();
    expect(q('migrate-plan')?.textContent).toBe(en.migrate.planLoading);
    expect(fake.callsOf('migrate_plan')).toHaveLength(4);
  });

  it('closes with Escape, the close button and the backdrop, not with a click inside; focus goes in and back', async () => {
    fake.on('list_instances', () => INSTANCES);
    fake.on('migrate_plan', () => PLAN);
    await open('settings');
    const opener = screen.getByTestId('settings-migrate-open');
    const dialog = screen.getByRole('dialog');
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(dialog.getAttribute('aria-labelledby')).toBe(within(dialog).getByText(en.migrate.title).id);
    expect(document.activeElement).toBe(dialog);

    fireEvent.click(dialog);
    await flush();
    expect(q('migrate-dialog')).toBeTruthy();

    fireEvent.keyDown(document, { key: 'Escape' });
    await flush();
    expect(q('migrate-dialog')).toBeNull();
    expect(document.activeElement).toBe(opener);

    for (const close of ['migrate-close', 'migrate-backdrop']) {
      fireEvent.click(opener);
      await flush();
      fireEvent.click(screen.getByTestId(close));
      await flush();
      expect(q('migrate-dialog')).toBeNull();
    }
    expect(fake.callsOf('list_instances')).toHaveLength(3);
  });

  // Its opener goes: the welcome card with the phase, the settings view at once.
  it.each(['panel', 'settings'] as const)(
    'started from the %s, the migration leaves the focus on the main view’s status, through the change of card',
    async (from) => {
      fake.on('list_instances', () => INSTANCES);
      fake.on('migrate_plan', () => PLAN);
      await open(from);
      fake.on('status', () => statusOf('migrating'));
      fireEvent.click(rows()[1]);
      await flush();
      confirmButton().focus();
      fireEvent.click(confirmButton());
      await flush();
      await flush();
      expect(fake.callsOf('migrate')).toHaveLength(1);
      expect(q('migrate-dialog')).toBeNull();
      const status = screen.getByTestId('main-status');
      expect(within(status).getByTestId('card-migrating')).toBeTruthy();
      expect(document.activeElement).toBe(status);
    },
  );

  // Chromium sends Shift+Tab as the key "Tab"; WebKitGTK as GTK's
  // ISO_Left_Tab, whose key is "Unidentified" and whose code is "Tab".
  it.each([
    ['Chromium', { key: 'Tab', code: 'Tab', keyCode: 9 }],
    ['WebKitGTK', { key: 'Unidentified', code: 'Tab', keyCode: 9 }],
  ])('keeps Tab and Shift+Tab inside the dialog as %s sends them', async (_engine, tab) => {
    fake.on('list_instances', () => INSTANCES);
    fake.on('migrate_plan', () => PLAN);
    await open('settings');
    const dialog = screen.getByRole('dialog');
    const close = screen.getByTestId('migrate-close');
    const shiftTab = () => fireEvent.keyDown(document.activeElement!, { ...tab, shiftKey: true });
    const forward = () => fireEvent.keyDown(document.activeElement!, tab);
    // From the dialog itself, then round both ways.
    expect(document.activeElement).toBe(dialog);
    shiftTab();
    expect(document.activeElement).toBe(confirmButton());
    forward();
    expect(document.activeElement).toBe(close);
    shiftTab();
    expect(document.activeElement).toBe(confirmButton());
    shiftTab();
    expect(document.activeElement).toBe(screen.getByTestId('migrate-cancel'));
    shiftTab();
    // The instance rows are one stop: the chosen one.
    expect(document.activeElement).toBe(rows()[1]);
    shiftTab();
    expect(document.activeElement).toBe(close);
    // Ctrl+Tab is not the dialog's.
    const ctrl = fireEvent.keyDown(document.activeElement!, { ...tab, ctrlKey: true });
    expect([ctrl, document.activeElement]).toEqual([true, close]);

    // Focus that lands behind the dialog anyway comes back into it.
    screen.getByTestId('settings-open-config').focus();
    expect(document.activeElement).toBe(close);
  });

  it('the instance rows are one tab stop whose choice the arrow keys, Home and End move', async () => {
    fake.on('list_instances', () => INSTANCES);
    fake.on('migrate_plan', () => PLAN);
    await open('settings');
    const stops = () => rows().map((r) => r.tabIndex);
    const checked = () => rows().findIndex((r) => r.getAttribute('aria-checked') === 'true');
    expect([checked(), stops()]).toEqual([1, [-1, 0, -1, -1]]);
    rows()[1].focus();
    for (const [key, index] of [
      ['ArrowDown', 2],
      ['ArrowRight', 3],
      ['ArrowDown', 0],
      ['ArrowUp', 3],
      ['ArrowLeft', 2],
      ['Home', 0],
      ['End', 3],
    ] as const) {
      fireEvent.keyDown(document.activeElement!, { key });
      await flush();
      expect([key, checked(), document.activeElement, stops().indexOf(0)]).toEqual([key, index, rows()[index], index]);
    }
    // The choice moved by keys is the one a plan is asked for and confirmed.
    expect(fake.callsOf('migrate_plan').at(-1)?.args).toEqual({ from: '/srv/y' });
  });

  it('names the cross "Close" apart from Cancel, and ties the replace warning to confirm', async () => {
    fake.on('list_instances', () => INSTANCES);
    fake.on('migrate_plan', () => PLAN);
    await open('settings');
    const names = ['migrate-close', 'migrate-cancel'].map((id) => {
      const el = screen.getByTestId(id);
      return el.getAttribute('aria-label') ?? el.textContent;
    });
    expect(names).toEqual(['Close', en.migrate.cancel]);
    const warn = screen.getByTestId('migrate-replace-warn');
    expect(confirmButton().getAttribute('aria-describedby')).toBe(warn.id);
    // The warning sits in the footer with the buttons, not in the part that scrolls.
    expect(warn.closest('footer')).toBe(confirmButton().closest('footer'));
  });
});
