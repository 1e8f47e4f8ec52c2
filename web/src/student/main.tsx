import { render } from 'preact';
import './student.css';
import { App } from './app';
import { recoverSession } from './session';
import { registerServiceWorker } from './sw-register';

registerServiceWorker();
recoverSession().finally(() => render(<App />, document.getElementById('app')!));
