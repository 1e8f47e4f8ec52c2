// How long the question renderer takes: a paper of 50 typical rich questions (text, marks, a
// table, formulas, options), and hostile texts of the largest size the bank accepts (5000
// characters of unpaired marks, nested marks, dollar signs). Run by hand:
//
//   node bench/markup.mjs

import { createRequire } from 'node:module';
import { dirname, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const web = resolve(dirname(fileURLToPath(import.meta.url)), '../web');
const require = createRequire(resolve(web, 'package.json'));
const { runnerImport } = await import(pathToFileURL(require.resolve('vite')).href);
const { module } = await runnerImport(resolve(web, 'src/shared/markup/render.ts'), { root: web, logLevel: 'silent' });
const { renderMarkup } = module;

function time(label, runs, work) {
  work(); // warm up
  const start = process.hrtime.bigint();
  for (let i = 0; i < runs; i++) work();
  const ms = Number(process.hrtime.bigint() - start) / 1e6 / runs;
  console.log(`${label.padEnd(44)} ${ms.toFixed(2).padStart(9)} ms`);
}

const question = (n) =>
  [
    `**Soal ${n}.** Sebuah benda bermassa *2 kg* bergerak dengan kecepatan $v = 3\\,\\text{m/s}$.`,
    'Perhatikan tabel berikut:',
    '| Besaran | Nilai |\n|---|---:|\n| massa | 2 kg |\n| kecepatan | 3 m/s |',
    'Energi kinetiknya adalah $$E_k = \\frac{1}{2} m v^2$$',
    '- pilih satu jawaban\n- tulis satuan',
  ].join('\n\n');
const options = ['$9$ J', '$18$ J', '$6$ J', '$3$ J', 'H~2~O dan x^2^'];

time('paper of 50 questions (KaTeX)', 5, () => {
  for (let n = 1; n <= 50; n++) {
    renderMarkup(question(n), 'rich');
    for (const o of options) renderMarkup(o, 'rich', { inline: true });
  }
});
const noMath = () => '';
time('paper of 50 questions (markup only)', 20, () => {
  for (let n = 1; n <= 50; n++) {
    renderMarkup(question(n), 'rich', { math: noMath });
    for (const o of options) renderMarkup(o, 'rich', { inline: true, math: noMath });
  }
});

const hostile = {
  'closers only: "a* " × 1250': 'a* '.repeat(1250),
  'openers only: " *a" × 1666': ' *a'.repeat(1666),
  'nested: "*_^~" × 625 then closers': '*^~'.repeat(834) + 'x' + '~^*'.repeat(833),
  'dollars: "$a " × 1666': '$a '.repeat(1666),
  'pipes: table of 2500 cells': ('|' + 'a|'.repeat(50) + '\n').repeat(50),
};
for (const [label, text] of Object.entries(hostile)) {
  time(`${label} (${text.length} chars)`, 5, () => renderMarkup(text.slice(0, 5000), 'rich', { math: noMath }));
}
