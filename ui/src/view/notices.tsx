// What the panel has to tell beside the phase card: an error, and where the
// desktop sign-in stands.
import { CircleAlert } from 'lucide-preact';
import { tr } from '../i18n';
import type { LoginEvent } from '../runtime/status';
import { buttonText, Spinner } from './primitives';

export function ErrorCard({ message, onRetry, onLogs }: { message: string; onRetry?: () => void; onLogs: () => void }) {
  return (
    <section role="alert" data-testid="error-card" class="rounded-xl border border-destructive/30 bg-destructive/5 p-4">
      <div class="flex gap-3">
        <CircleAlert size={18} class="mt-px shrink-0 text-destructive" />
        <div class="min-w-0 flex-1">
          <div class="text-sm font-semibold text-destructive">{tr.errorTitle}</div>
          <div class="mt-1 max-h-24 overflow-y-auto text-xs leading-relaxed break-words whitespace-pre-wrap text-foreground/80">
            {message}
          </div>
          <div class="mt-3 flex items-center gap-4">
            {onRetry ? (
              <button
                type="button"
                class={`${buttonText} text-destructive hover:underline`}
                onClick={onRetry}
                data-testid="error-retry"
              >
                {tr.retry}
              </button>
            ) : null}
            <button type="button" class={`${buttonText} text-muted-foreground hover:text-foreground`} onClick={onLogs}>
              {tr.logsFolder}
            </button>
          </div>
        </div>
      </div>
    </section>
  );
}

export function LoginBanner({ login, onCancel }: { login: LoginEvent | null; onCancel: () => void }) {
  if (login?.phase === 'waiting') {
    return (
      <section data-testid="login-waiting" class="flex gap-3 rounded-xl border border-primary/25 bg-primary/5 p-4">
        <Spinner size={18} class="mt-px shrink-0 text-primary" />
        <div class="min-w-0 flex-1">
          <div class="text-sm font-semibold">{tr.loginWaitingTitle}</div>
          <p class="mt-1 text-xs leading-relaxed text-muted-foreground">{tr.loginWaitingBody}</p>
          <button type="button" class={`${buttonText} mt-2 text-primary hover:underline`} onClick={onCancel}>
            {tr.cancel}
          </button>
        </div>
      </section>
    );
  }
  if (login?.phase === 'failed' && login.error) {
    return (
      <section
        data-testid="login-failed"
        class="flex gap-3 rounded-xl border border-destructive/30 bg-destructive/5 p-4"
      >
        <CircleAlert size={18} class="mt-px shrink-0 text-destructive" />
        <div class="min-w-0 flex-1">
          <div class="text-sm font-semibold text-destructive">{tr.loginFailedTitle}</div>
          <p class="mt-1 text-xs leading-relaxed break-words text-foreground/80">{login.error}</p>
        </div>
      </section>
    );
  }
  return null;
}
