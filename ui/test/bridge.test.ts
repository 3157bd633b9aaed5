import { afterEach, describe, expect, it, vi } from 'vitest';
import { invoke, listen, listenBatch, RUN_CAP } from '../src/bridge';

type Reply = { status: number; body: string };

function stubFetch(reply: Reply | Error) {
  const fetchMock = vi.fn(async (_url: string, _init: RequestInit) => {
    if (reply instanceof Error) throw reply;
    return new Response(reply.body, { status: reply.status });
  });
  vi.stubGlobal('fetch', fetchMock);
  return fetchMock;
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('invoke', () => {
  it('posts the arguments as JSON to the command, an empty map when there are none', async () => {
    const fetchMock = stubFetch({ status: 200, body: '{"phase":"running"}' });
    await expect(invoke('status')).resolves.toEqual({ phase: 'running' });
    await invoke('open_link', { url: 'https://docs.pelorin.example' });
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe('ipc://localhost/status');
    expect(init.method).toBe('POST');
    expect(new Headers(init.headers).get('Content-Type')).toBe('application/json');
    expect(init.body).toBe('{}');
    expect(fetchMock.mock.calls[1][1].body).toBe('{"url":"https://docs.pelorin.example"}');
  });

  it('sends raw bytes as an octet stream and encodes the command name', async () => {
    const fetchMock = stubFetch({ status: 200, body: 'null' });
    const bytes = new Uint8Array([1, 2, 255]);
    await expect(invoke('a b/c', bytes)).resolves.toBeNull();
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe('ipc://localhost/a%20b%2Fc');
    expect(new Headers(init.headers).get('Content-Type')).toBe('application/octet-stream');
    expect(init.body).toBe(bytes);
  });

  it.each([
    ['an error reply rejects with its text unchanged', { status: 400, body: 'busy: install' }, 'busy: install'],
    ['a refused call rejects with the reply text', { status: 403, body: 'forbidden' }, 'forbidden'],
    ['a reply that is not JSON rejects', { status: 200, body: '{oops' }, 'malformed reply to cmd: {oops'],
  ])('%s', async (_name, reply, text) => {
    stubFetch(reply);
    await expect(invoke('cmd')).rejects.toBe(text);
  });

  it('a failed request rejects with text', async () => {
    stubFetch(new TypeError('Load failed'));
    const err = await invoke('cmd').catch((e: unknown) => e);
    expect(typeof err).toBe('string');
    expect(err).toContain('Load failed');
  });
});

describe('invoke through the page extension', () => {
  type Done = (ok: boolean, text: string) => void;
  function stubSend(answer: (cmd: string, args: string) => [boolean, string]) {
    const send = vi.fn((cmd: string, args: string, done: Done) => {
      const [ok, text] = answer(cmd, args);
      setTimeout(() => done(ok, text), 0);
    });
    window.__pelorinInvoke = send;
    return send;
  }
  afterEach(() => {
    delete window.__pelorinInvoke;
  });

  it('sends JSON arguments as a message and not as a request when the extension is there', async () => {
    const fetchMock = stubFetch({ status: 500, body: 'not this way' });
    const send = stubSend((cmd) => (cmd === 'status' ? [true, '{"phase":"running"}'] : [true, '']));
    await expect(invoke('status')).resolves.toEqual({ phase: 'running' });
    await expect(invoke('open_link', { url: 'https://docs.pelorin.example' })).resolves.toBeNull();
    expect(send.mock.calls.map(([cmd, args]) => [cmd, args])).toEqual([
      ['status', '{}'],
      ['open_link', '{"url":"https://docs.pelorin.example"}'],
    ]);
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it.each([
    ['an error answer rejects with its text unchanged', [false, 'busy: install'], 'busy: install'],
    ['an answer that is not JSON rejects', [true, '{oops'], 'malformed reply to cmd: {oops'],
  ] as [string, [boolean, string], string][])('%s', async (_name, answer, text) => {
    stubSend(() => answer);
    await expect(invoke('cmd')).rejects.toBe(text);
  });

  it('raw bytes still go as a request', async () => {
    const fetchMock = stubFetch({ status: 200, body: 'null' });
    const send = stubSend(() => [true, '']);
    await expect(invoke('upload', new Uint8Array([1]))).resolves.toBeNull();
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(send).not.toHaveBeenCalled();
  });
});

describe('events', () => {
  it('window.__pelorinBatch fans each event out to its listeners, in order, until they unlisten', () => {
    const a = vi.fn();
    const b = vi.fn();
    const other = vi.fn();
    const stopA = listen('status', a);
    listen('status', b);
    listen('plctl-log', other);
    window.__pelorinBatch?.(['status', { phase: 'running' }, 'status', { phase: 'starting' }]);
    stopA();
    window.__pelorinBatch?.(['status', { phase: 'stopped' }, 'nobody-listens', 1]);
    // What is not a list of names and payloads is passed over.
    window.__pelorinBatch?.({ status: 1 });
    window.__pelorinBatch?.([7, 'status', 'status']);
    expect(a.mock.calls).toEqual([[{ phase: 'running' }], [{ phase: 'starting' }]]);
    expect(b.mock.calls).toEqual([[{ phase: 'running' }], [{ phase: 'starting' }], [{ phase: 'stopped' }]]);
    expect(other).not.toHaveBeenCalled();
  });

  it('one failing listener does not keep the others from the event', () => {
    const good = vi.fn();
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    const s1 = listen('x', () => {
      throw new Error('boom');
    });
    const s2 = listen('x', good);
    window.__pelorinBatch?.(['x', 7]);
    expect(good).toHaveBeenCalledWith(7);
    s1();
    s2();
    quiet.mockRestore();
  });

  it('a batch listener gets one run of an event as one array after the script, in order', async () => {
    const lines = vi.fn();
    const order: string[] = [];
    const stopLines = listenBatch<number>('plctl-log', (payloads) => {
      lines(payloads);
      order.push(`lines ${payloads.join(',')}`);
    });
    const stopStatus = listen<string>('status', (s) => order.push(`status ${s}`));
    const dispatch = (event: string, payload: unknown) => window.__pelorinBatch!([event, payload]);
    dispatch('plctl-log', 1);
    dispatch('plctl-log', 2);
    dispatch('plctl-log', 3);
    expect(lines).not.toHaveBeenCalled();
    await Promise.resolve();
    expect(lines.mock.calls).toEqual([[[1, 2, 3]]]);

    // Another event ends the run first, so the order between them holds.
    dispatch('plctl-log', 4);
    dispatch('status', 'running');
    dispatch('plctl-log', 5);
    await Promise.resolve();
    expect(order).toEqual(['lines 1,2,3', 'lines 4', 'status running', 'lines 5']);

    // A run is handed on at the cap, the rest after the script.
    lines.mockClear();
    for (let i = 0; i < RUN_CAP + 2; i++) dispatch('plctl-log', i);
    await Promise.resolve();
    expect(lines.mock.calls.map(([p]) => (p as number[]).length)).toEqual([RUN_CAP, 2]);
    expect((lines.mock.calls[1][0] as number[])[1]).toBe(RUN_CAP + 1);

    stopLines();
    stopStatus();
    dispatch('plctl-log', 6);
    await Promise.resolve();
    expect(lines).toHaveBeenCalledTimes(2);
  });
});
