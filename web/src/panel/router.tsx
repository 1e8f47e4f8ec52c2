import type { AnchorHTMLAttributes, ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import { createStore, useStore } from '../shared/store';

// The panel's pages live under /panel/...; the server answers every such path with panel.html,
// so a page survives a reload. Navigation uses the History API.

function here(): string {
  return location.pathname + location.search;
}

const locationStore = createStore(here());

// A page holding unsaved work asks before the user leaves it, whichever way they leave: a link,
// the menu, the browser's Back, logging out. Only one page is open at a time, so one guard.
interface LeaveGuard {
  message: string;
  // Called once the user has agreed to leave: the page's work is given up.
  onLeave?: () => void;
}
let guard: LeaveGuard | null = null;

// True when the user may leave the current page (no unsaved work, or they agreed to drop it).
export function confirmLeave(): boolean {
  if (!guard) return true;
  if (!window.confirm(guard.message)) return false;
  const left = guard;
  guard = null;
  left.onLeave?.();
  return true;
}

// Registers the guard while `active`; a reload or closing the tab asks through the browser's own
// question, which cannot carry our text.
export function useLeaveGuard(active: boolean, message: string, onLeave?: () => void): void {
  const latest = useRef({ message, onLeave });
  latest.current = { message, onLeave };
  useEffect(() => {
    if (!active) return;
    const mine: LeaveGuard = {
      get message() {
        return latest.current.message;
      },
      onLeave: () => latest.current.onLeave?.(),
    };
    guard = mine;
    const warn = (e: BeforeUnloadEvent) => {
      e.preventDefault();
      e.returnValue = '';
    };
    window.addEventListener('beforeunload', warn);
    return () => {
      if (guard === mine) guard = null;
      window.removeEventListener('beforeunload', warn);
    };
  }, [active]);
}

// Back and Forward have already moved the address when we hear of them: a user who stays puts
// the page's address back.
window.addEventListener('popstate', () => {
  if (!confirmLeave()) {
    history.pushState(null, '', locationStore.get());
    return;
  }
  locationStore.set(here());
});

// A replace is the app's own redirect (after login, after saving, an ended session), never the
// user leaving, so only pushes are guarded.
export function navigate(to: string, opts: { replace?: boolean } = {}): void {
  if (to === here()) return;
  if (!opts.replace && !confirmLeave()) return;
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
