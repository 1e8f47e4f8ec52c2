import { render } from 'preact';
import './panel.css';
import { App } from './app';

render(<App />, document.getElementById('app')!);
