// How long the panel takes to take in a flood of progress lines through the
// real bridge, delivered the way the desktop shell does: a batch of events per
// call, one call per main-loop pass. Run with `npm run bench`.
import { render } from '@testing-library/preact';
import { bench, describe } from 'vitest';

const LINES = 200_000;
const BATCH = 4096;

const status = {
  phase: 'installing',
  version: null,
  endpoint: null,
  instance_dir: '/home/u/.pelorin/desktop',
  last_error: null,
  app_version: '0.1.0',
};

globalThis.fetch = (async () => new Response(JSON.stringify(status), { status: 200 })) as typeof fetch;
const { LauncherPanel } = await import('../src/LauncherPanel');

const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));
const lines = Array.from({ length: LINES }, (_, i) =>
  i % 50 === 0 ? `Downloading pkg${i} (1.2MiB)` : `Building wheel for package-${i} (setup.py) ... running build_ext`,
);

// One panel, mounted once: the figures are the flood alone, not the start.
const view = render(<LauncherPanel />);
while (!view.queryByTestId('log-box')) await nextTask();
let round = 0;

async function flood(batch: number) {
  const deliver = window.__pelorinBatch!;
  // Each round's lines differ from the last round's, so its last line is news.
  const tag = ` #${++round}`;
  for (let start = 0; start < LINES; start += batch) {
    const end = Math.min(LINES, start + batch);
    const events: unknown[] = [];
    for (let i = start; i < end; i++) events.push('plctl-log', { op: 'install', line: lines[i] + tag });
    deliver(events);
    await nextTask();
  }
  const last = lines[LINES - 1] + tag;
  while (!(view.getByTestId('log-box').textContent ?? '').endsWith(last)) await nextTask();
}

const once = { iterations: 10, warmupIterations: 1, time: 0, warmupTime: 0 };

describe('progress flood', () => {
  bench(`${LINES} lines in batches of ${BATCH}, until the log shows the last one`, () => flood(BATCH), once);
  bench(`${LINES} lines in one batch, until the log shows the last one`, () => flood(LINES), once);
});
