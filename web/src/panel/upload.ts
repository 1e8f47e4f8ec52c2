import { UserError } from '../shared/api';
import { LIMITS } from '../shared/contract/api';
import { panelApi } from './api';

// Question images: the server keeps at most 300 KB per image and never decodes them, so the
// browser measures each picture and, when it is too large, draws it smaller and encodes it again
// before the upload. A photo straight from a phone camera (4000 px, several MB) comes out as a
// JPEG of at most 1600 px that fits the limit; a small PNG or JPEG is sent untouched.

export const MAX_IMAGE_BYTES = LIMITS.imageBytes;
const MAX_SIDE = LIMITS.imageSide;
const TARGET_SIDE = 1600;
const ACCEPTED = ['image/jpeg', 'image/png', 'image/webp'];

export interface ReadyImage {
  blob: Blob;
  width: number;
  height: number;
}

export interface UploadedImage {
  hash: string;
  width: number;
  height: number;
  size: number;
}

function encode(canvas: HTMLCanvasElement, quality: number): Promise<Blob | null> {
  return new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', quality));
}

export async function shrinkImage(file: Blob): Promise<ReadyImage> {
  let bitmap: ImageBitmap;
  try {
    bitmap = await createImageBitmap(file, { imageOrientation: 'from-image' });
  } catch {
    throw new UserError('File ini tidak bisa dibuka sebagai gambar. Pilih file JPEG, PNG, atau WebP.');
  }
  try {
    const { width, height } = bitmap;
    if (ACCEPTED.includes(file.type) && file.size <= MAX_IMAGE_BYTES && width <= MAX_SIDE && height <= MAX_SIDE) {
      return { blob: file, width, height };
    }
    let scale = Math.min(1, TARGET_SIDE / Math.max(width, height));
    for (let round = 0; round < 8; round++) {
      const w = Math.max(1, Math.round(width * scale));
      const h = Math.max(1, Math.round(height * scale));
      const canvas = document.createElement('canvas');
      canvas.width = w;
      canvas.height = h;
      const g = canvas.getContext('2d');
      if (!g) break;
      // JPEG has no transparency: a transparent diagram gets a white page, not a black one.
      g.fillStyle = '#fff';
      g.fillRect(0, 0, w, h);
      g.drawImage(bitmap, 0, 0, w, h);
      for (const quality of [0.85, 0.75, 0.62]) {
        const blob = await encode(canvas, quality);
        if (blob && blob.size <= MAX_IMAGE_BYTES) return { blob, width: w, height: h };
      }
      scale *= 0.75;
    }
    throw new UserError('Gambar ini tidak bisa diperkecil sampai 300 KB. Pilih gambar lain.');
  } finally {
    bitmap.close();
  }
}

// Sends the bytes as they are (no form), with the measured size in the query string.
export function uploadImage(image: ReadyImage): Promise<UploadedImage> {
  return panelApi<UploadedImage>(`/api/panel/guru/media?width=${image.width}&height=${image.height}`, { raw: image.blob });
}
