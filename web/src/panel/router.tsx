import type { AnchorHTMLAttributes, ComponentChildren } from 'preact';
import { useEffect } from 'preact/hooks';
import { createStore, useStore } from '../shared/store';

// The panel's pages live under /panel/...; the server answers every such path with panel.html,
// so a page survives a reload. Navigation uses the History API.

function here(): string {
  return location.pathname + location.search;
}

const locationStore = createStore(here());
window.addEventListener('popstate', () => locationStore.set(here()));

export function navigate(to: string, opts: { replace?: boolean } = {}): void {
  if (to === here()) return;
  if (opts.replace) history.replaceState(null, '', to);
  else history.pushState(null, '', to);
  locationStore.set(here());
  if (!opts.replace) window.scrollTo(0, 0);
}

export function useLocation(): { path: string; query: URLSearchParams } {
  const full = useStore(locationStore);
  const url = new URL(full, location.origin);
  let path = url.pathname.replace(/\/+$/, '');
  if (path === '' || path === '/panel.html') path = '/panel';
  return { path, query: url.searchParams };
}

export function Redirect({ to }: { to: string }) {
  useEffect(() => navigate(to, { replace: true }), [to]);
  return null;
}

type LinkProps = AnchorHTMLAttributes<HTMLAnchorElement> & { href: string; children: ComponentChildren };

export function Link({ href, onClick, children, ...rest }: LinkProps) {
  return (
    <a
      {...rest}
      href={href}
      onClick={(e) => {
        if (onClick) (onClick as (e: MouseEvent) => void)(e);
        if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
        e.preventDefault();
        navigate(href);
      }}
    >
      {children}
    </a>
  );
}
