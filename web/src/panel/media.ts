import type { ImageSource } from '../shared/markup/Markup';
import { panelBlob } from './api';

// Question images for the panel: the image route wants the staff token, which an <img> cannot
// send, so each image is fetched once and shown from an object URL for the rest of the visit.
const cache = new Map<string, Promise<string>>();

export const panelImageSource: ImageSource = (hash) => {
  let url = cache.get(hash);
  if (!url) {
    url = panelBlob(`/api/panel/guru/media/${hash}`).then((blob) => URL.createObjectURL(blob));
    url.catch(() => cache.delete(hash));
    cache.set(hash, url);
  }
  return url;
};
