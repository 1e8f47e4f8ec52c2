// The question text markup, read and written as HTML: one table of texts and what the paper
// shows for them. The renderer is TypeScript; Vite's module runner loads it as the build would.
//
//   node --test tests/web/

import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { dirname, resolve } from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const web = resolve(here, '../../web');
const require = createRequire(resolve(web, 'package.json'));
// Vite's ES module entry by name: Node 18 (Debian 12's own) would resolve a bare 'vite' to the
// CommonJS build, which lacks the module runner.
const vitePackage = require.resolve('vite/package.json');
const viteEntry = resolve(dirname(vitePackage), require(vitePackage).exports['.'].import);
const { runnerImport } = await import(pathToFileURL(viteEntry).href);
const load = async (file) => (await runnerImport(resolve(web, file), { root: web, logLevel: 'silent' })).module;
const { renderMarkup, snippetHtml } = await load('src/shared/markup/render.ts');
const { shortPieces, snippetPieces, snippetText } = await load('src/shared/markup/snippet.ts');

// Formulas show as [$…$] / [$$…$$] here; the real KaTeX output is checked on its own below.
const math = (src, display) => (display ? `[$$${src}$$]` : `[$${src}$]`);
const H = 'ab'.repeat(32);
const render = (text, format = 'rich', opts = {}) => renderMarkup(text, format, { math, ...opts });

describe('rich text', () => {
  const cases = [
    ['marks', '**tebal** *miring* __garis__ x^2^ H~2~O', '<p><strong>tebal</strong> <em>miring</em> <u>garis</u> x<sup>2</sup> H<sub>2</sub>O</p>'],
    ['nested marks', '**a *b* c** and ***d***', '<p><strong>a <em>b</em> c</strong> and <em><strong>d</strong></em></p>'],
    ['bold inside italic', '*a **b** c*', '<p><em>a <strong>b</strong> c</em></p>'],
    ['unpaired and spaced marks stay text', '2 * 3 = 6, 2^10, snake_case, **kosong', '<p>2 * 3 = 6, 2^10, snake_case, **kosong</p>'],
    ['marks end at the paragraph', '**a\n\nb**', '<p>**a</p><p>b**</p>'],
    ['escapes', '\\*bukan\\* \\_\\_ \\^ \\~ \\| \\$5 \\\\ \\a', '<p>*bukan* __ ^ ~ | $5 \\ \\a</p>'],
    ['html is text', '<b onclick="x">&amp;</b> \'q\'', '<p>&lt;b onclick=&quot;x&quot;&gt;&amp;amp;&lt;/b&gt; &#39;q&#39;</p>'],
    ['inline and display formulas', 'luas $\\pi r^2$ dan $$\\frac{a}{b}$$ ok', '<p>luas [$\\pi r^2$] dan [$$\\frac{a}{b}$$] ok</p>'],
    ['an escaped dollar inside a formula', '$\\$5 + x$', '<p>[$\\$5 + x$]</p>'],
    ['money is not a formula', 'Rp $5 dan $10\nharga $ 3$', '<p>Rp $5 dan $10<br>harga $ 3$</p>'],
    ['an unclosed dollar leaves the next line its formulas', 'Rp $5\n$x$ dan $$y', '<p>Rp $5<br>[$x$] dan $$y</p>'],
    ['marks inside a formula are the formula\'s', '$a*b*c$ *x*', '<p>[$a*b*c$] <em>x</em></p>'],
    ['a display formula across lines', '$$\na+b\n$$', '<p>[$$a+b$$]</p>'],
    ['line breaks inside a paragraph', 'satu\ndua', '<p>satu<br>dua</p>'],
    ['lists', '- satu\n- **dua**\n\n3. tiga\n4) empat', '<ul><li>satu</li><li><strong>dua</strong></li></ul><ol start="3"><li>tiga</li><li>empat</li></ol>'],
    ['table with header and alignment', '| a | b |\n|---|:-:|\n| $|x|$ | \\| |', '<div class="mk-table"><table><thead><tr><th>a</th><th style="text-align:center">b</th></tr></thead><tbody><tr><td>[$|x|$]</td><td style="text-align:center">|</td></tr></tbody></table></div>'],
    ['table without header, ragged rows', '| a |\n| b | c |', '<div class="mk-table"><table><tbody><tr><td>a</td><td></td></tr><tr><td>b</td><td>c</td></tr></tbody></table></div>'],
    ['image with its size', `Lihat ![Peta "kota"](gambar:${H}).`, `<p>Lihat <img class="mk-img" data-hash="${H}" alt="Peta &quot;kota&quot;" width="40" height="30">.</p>`, { images: [{ hash: H, width: 40, height: 30 }] }],
    ['not images: upper case, short hash, other target', `![a](gambar:${H.toUpperCase()}) ![b](gambar:abc) ![c](http://x/y.png)`, `<p>![a](gambar:${H.toUpperCase()}) ![b](gambar:abc) ![c](http://x/y.png)</p>`],
    ['inline option text', '**A**', '<strong>A</strong>', { inline: true }],
    // Direction from each block's first letter; formulas, numbers and marks before it do not count.
    ['an Arabic paragraph beside a Latin one', 'بِسْمِ اللَّهِ\n\nArtinya: …', '<p dir="rtl">بِسْمِ اللَّهِ</p><p>Artinya: …</p>'],
    ['a formula and marks before the Arabic', '$x$ 1. **ما** هو', '<p dir="rtl">[$x$] 1. <strong>ما</strong> هو</p>'],
    ['Arabic list items and cells', '- الصلاة\n- zakat\n\n| صوم | b |', '<ul><li dir="rtl">الصلاة</li><li>zakat</li></ul><div class="mk-table"><table><tbody><tr><td dir="rtl">صوم</td><td>b</td></tr></tbody></table></div>'],
    ['an Arabic option text', 'الحج', '<span dir="rtl">الحج</span>', { inline: true }],
  ];
  for (const [name, text, html, opts] of cases) {
    test(name, () => assert.equal(render(text, 'rich', opts), html));
  }
});

describe('plain text', () => {
  const cases = [
    ['keeps marks and line breaks', '**a** *b*\n<i>', '<p>**a** *b*<br>&lt;i&gt;</p>'],
    ['still reads formulas', 'x = $\\sqrt{2}$, \\$5', '<p>x = [$\\sqrt{2}$], $5</p>'],
    ['images stay text', `![a](gambar:${H})`, `<p>![a](gambar:${H})</p>`],
    ['lists stay text', '- a\n| b |', '<p>- a<br>| b |</p>'],
  ];
  for (const [name, text, html] of cases) {
    test(name, () => assert.equal(render(text, 'plain'), html));
  }
});

test('formulas go through KaTeX, which keeps a broken or hostile formula harmless', () => {
  const html = renderMarkup('$\\frac{1}{2}$ $$x^{2}$$ $x^$ $\\href{javascript:alert(1)}{k}$ $\\htmlId{x}{y}$', 'rich');
  assert.match(html, /<span class="katex"><span class="katex-mathml"><math/);
  assert.match(html, /<annotation encoding="application\/x-tex">\\frac\{1\}\{2\}<\/annotation>/);
  assert.match(html, /katex-display/);
  assert.doesNotMatch(html, /<a |href=|id="x"/);
});

test('snippets for lists', () => {
  const cases = [
    [`**Hitung** $x^2$ ![a](gambar:${H})\n- satu\n- dua`, 'Hitung $x^2$ [gambar] satu; dua'],
    ['| a | b |\n|---|---|\n| 1 | 2 |', 'a | b | 1 | 2'],
    ['teks terpotong **tanpa penutup…', 'teks terpotong **tanpa penutup…'],
    ['lihat ![Peta kota](gambar:ab12…', 'lihat [gambar]…'],
    ['lihat ![Peta ko…', 'lihat [gambar]…'],
    // A plain question keeps its stars: "2*3*4" is a product there, not an emphasised 3.
    ['2*3*4 = …', '2*3*4 = …', 'plain'],
    ['2*3*4 = …', '234 = …', 'rich'],
  ];
  for (const [text, want, format] of cases) assert.equal(snippetText(text, format), want);
});

test('a short snippet keeps a formula whole and draws it; its text stays text', () => {
  const pieces = snippetPieces('Jika <b>a</b> = 3, hitung $\\sqrt{a^2 + 16}$ lalu $$\\frac{1}{2}$$ sisanya');
  const cut = (max) =>
    shortPieces(pieces, max)
      .map((p) => ('text' in p ? p.text : `[${p.math}]`))
      .join('');
  assert.equal(cut(200), 'Jika <b>a</b> = 3, hitung [\\sqrt{a^2 + 16}] lalu [\\frac{1}{2}] sisanya');
  // The first formula does not fit after 28 characters of text: it is left out, not cut.
  assert.equal(cut(30), 'Jika <b>a</b> = 3, hitung…');
  const html = snippetHtml(shortPieces(pieces, 200));
  assert.ok(html.startsWith('Jika &lt;b&gt;a&lt;/b&gt; = 3, hitung <span class="katex">'), html);
  assert.ok(!html.includes('katex-display'), 'a display formula is drawn inline in a list');
  assert.ok(!html.includes('$'), html);
});
