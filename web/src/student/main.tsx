import { render } from 'preact';
import './student.css';
import { App } from './app';
import { loadClockOffset } from './clock';
import { storageChecked } from './main-state';
import { recoverSession } from './session';
import { registerServiceWorker } from './sw-register';

registerServiceWorker();

// A browser whose database never answers must not keep the page blank.
const atMost = (work: Promise<unknown>, ms: number) =>
  Promise.race([work.catch(() => {}), new Promise((resolve) => setTimeout(resolve, ms))]);

void storageChecked;
atMost(Promise.all([recoverSession(), loadClockOffset()]), 3000).finally(() => render(<App />, document.getElementById('app')!));
