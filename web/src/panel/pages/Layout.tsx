import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { Button, useAction } from '../../shared/ui';
import { panelApi } from '../api';
import { itemOf, sectionsFor } from '../nav';
import { confirmLeave, Link, navigate } from '../router';
import { noticeStore, signOut } from '../session';
import { ROLE_LABELS, type Staff } from '../types';

export function Layout({ staff, path, children }: { staff: Staff; path: string; children: ComponentChildren }) {
  const [menuOpen, setMenuOpen] = useState(false);
  const logout = useAction();

  // A page change on a phone closes the menu.
  useEffect(() => setMenuOpen(false), [path]);

  const onLogout = () => {
    if (!confirmLeave()) return;
    logout.run(async () => {
      try {
        await panelApi('/api/panel/logout', { method: 'POST' });
      } catch {
        // Staff may hold several sessions; this one is forgotten on this device either way.
      }
      signOut();
      noticeStore.set({ kind: 'info', text: 'Kamu sudah keluar.' });
      navigate('/panel/login', { replace: true });
    });
  };

  return (
    <div class="shell">
      <a class="skip-link" href="#main">
        Langsung ke isi
      </a>
      <header class="topbar">
        <button
          type="button"
          class="btn btn-ghost menu-toggle"
          aria-expanded={menuOpen}
          aria-controls="sidenav"
          onClick={() => setMenuOpen(!menuOpen)}
        >
          <span aria-hidden="true">☰</span> Menu
        </button>
        <Link href="/panel" class="brand">
          TAVI CBT
        </Link>
        <div class="whoami">
          <span class="who-name">{staff.name}</span>
          <span class="who-roles">{staff.roles.map((r) => ROLE_LABELS[r]).join(' · ')}</span>
        </div>
        <Button variant="secondary" onClick={onLogout} busy={logout.busy} class="logout">
          Keluar
        </Button>
      </header>
      <div class="frame">
        <nav id="sidenav" class={`sidenav${menuOpen ? ' open' : ''}`} aria-label="Menu panel">
          {sectionsFor(staff).map((section) => (
            <div class="nav-section" key={section.title || 'umum'}>
              {section.title && <h2 class="nav-title">{section.title}</h2>}
              <ul>
                {section.items.map((item) => (
                  <li key={item.path}>
                    <Link href={item.path} aria-current={itemOf(path) === item ? 'page' : undefined}>
                      {item.label}
                    </Link>
                  </li>
                ))}
              </ul>
            </div>
          ))}
        </nav>
        <main id="main" class="content" tabIndex={-1}>
          {children}
        </main>
      </div>
    </div>
  );
}
