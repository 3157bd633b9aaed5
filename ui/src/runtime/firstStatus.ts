// The panel's first status, asked for as soon as the script runs, before the
// panel is drawn. The first view then draws the card that status calls for
// from the start, instead of a loading card that is laid out and painted
// again once the answer comes. In the launcher's window the shell's page
// extension has asked already, as the page got its window, and this first
// ask takes that answer: usually there by the time the script runs.
import { invoke } from '../bridge';
import type { Status } from './status';

// How long the first draw waits for the answer. A slower answer finds the
// loading card drawn, as it would without this.
export const FIRST_STATUS_WAIT_MS = 250;

let asked: Promise<Status> | null = null;
let answered: Status | null = null;

/**
 * Sends the first `status` request. Resolves once it is answered (or refused)
 * or FIRST_STATUS_WAIT_MS have passed, whichever comes first.
 */
export function askFirstStatus(): Promise<void> {
  const ask = invoke<Status>('status');
  asked = ask;
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, FIRST_STATUS_WAIT_MS);
    const done = () => {
      clearTimeout(timer);
      resolve();
    };
    ask.then((status) => {
      answered = status;
      done();
    }, done);
  });
}

/** The answer, when it came before the first draw; once. */
export function takeFirstAnswer(): Status | null {
  const status = answered;
  answered = null;
  return status;
}

/** The first request, once: the status poll's first ask takes it instead of asking again. */
export function takeFirstAsk(): Promise<Status> | null {
  const ask = asked;
  asked = null;
  return ask;
}
