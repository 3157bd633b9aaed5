// The card that points to the hosted service.
import { ArrowUpRight, Cloud } from 'lucide-preact';
import { tr } from '../i18n';

export function CloudCard({ onClick }: { onClick: () => void }) {
  return (
    <section
      data-testid="cloud-card"
      class="relative shrink-0 overflow-hidden rounded-xl bg-linear-to-br from-cloud-from to-cloud-to p-4 text-white shadow-card [--focus-ring:var(--color-white)]"
    >
      <Cloud size={120} strokeWidth={1.25} class="pointer-events-none absolute -top-6 -right-5 text-white/15" />
      <div class="relative">
        <div class="text-sm font-semibold">{tr.cloudTitle}</div>
        <p class="mt-1.5 text-xs leading-relaxed text-white/85">{tr.cloudBody}</p>
        <button
          type="button"
          class="mt-3 inline-flex h-8 items-center gap-1.5 rounded-lg bg-white px-3 text-xs font-semibold text-cloud-from shadow-card transition-colors hover:bg-white/90 focus-ring"
          onClick={onClick}
          data-testid="cloud-cta"
        >
          {tr.cloudCta}
          <ArrowUpRight size={14} />
        </button>
      </div>
    </section>
  );
}
