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

// A question text shown as students see it.
export function Markup({ text, format, images, inline, imageSource, class: cls }: MarkupProps) {
  const html = useMemo(() => renderMarkup(text, format, { images, inline }), [text, format, images, inline]);
  const ref = useRef<HTMLElement>(null);

  useEffect(() => {
    const root = ref.current;
    if (!root || !imageSource) return;
    let live = true;
    root.querySelectorAll<HTMLImageElement>('img[data-hash]').forEach((img) => {
      imageSource(img.dataset.hash!)
        .then((url) => {
          if (live) img.src = url;
        })
        .catch(() => {
          if (live) img.classList.add('mk-img-missing');
        });
    });
    return () => {
      live = false;
    };
  }, [html, imageSource]);

  const Tag = inline ? 'span' : 'div';
  return <Tag ref={ref as never} class={cls ? `mk ${cls}` : 'mk'} dangerouslySetInnerHTML={{ __html: html }} />;
}
