import 'katex/dist/katex.min.css';
import './markup.css';
import { useEffect, useMemo, useRef } from 'preact/hooks';
import type { TextFormat } from './parse';
import { renderMarkup, type ImageSize } from './render';

// Where a page gets an image's bytes: an object or data URL for the hash.
export type ImageSource = (hash: string) => Promise<string>;

interface MarkupProps {
  text: string;
  format: TextFormat;
  images?: ImageSize[];
  // Option texts and other short pieces: no paragraph box around a single line.
  inline?: boolean;
  imageSource?: ImageSource;
  class?: string;
}

// What an image shows while its bytes are on their way: an empty picture at the image's own size
// (the width and height the text carries), so the page neither jumps nor shows a broken image on
// a slow or lost network.
const WAITING = 'data:image/svg+xml,%3Csvg%20xmlns=%22http://www.w3.org/2000/svg%22/%3E';

// A question text shown as students see it.
export function Markup({ text, format, images, inline, imageSource, class: cls }: MarkupProps) {
  const html = useMemo(() => renderMarkup(text, format, { images, inline }), [text, format, images, inline]);
  const ref = useRef<HTMLElement>(null);

  useEffect(() => {
    const root = ref.current;
    if (!root || !imageSource) return;
    let live = true;
    root.querySelectorAll<HTMLImageElement>('img[data-hash]').forEach((img) => {
      if (!img.getAttribute('src')) {
        img.src = WAITING;
        img.classList.add('mk-img-waiting');
      }
      imageSource(img.dataset.hash!)
        .then((url) => {
          if (!live) return;
          img.src = url;
          img.classList.remove('mk-img-waiting');
        })
        .catch(() => {
          if (!live) return;
          img.classList.remove('mk-img-waiting');
          img.classList.add('mk-img-missing');
        });
    });
    return () => {
      live = false;
    };
  }, [html, imageSource]);

  const Tag = inline ? 'span' : 'div';
  return <Tag ref={ref as never} class={cls ? `mk ${cls}` : 'mk'} dangerouslySetInnerHTML={{ __html: html }} />;
}
