// Service workers exist only on secure origins (https, localhost). Schools usually open the server
// as http://192.168.x.y, where the app works without one: everything it must keep is in IndexedDB.
export function registerServiceWorker(): void {
  if (!window.isSecureContext || !('serviceWorker' in navigator)) return;
  window.addEventListener('load', () => {
    navigator.serviceWorker.register('/sw.js', { scope: '/' }).catch(() => {
      // Without it the app still works online; only reopening while offline is lost.
    });
  });
}
