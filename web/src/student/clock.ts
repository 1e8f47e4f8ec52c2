// The server's clock as seen from this device. Every answer that carries "server_now" corrects the
// offset (server clock minus device clock, taking the middle of the request as the moment the
// server read its clock); it is kept in the device database so that a reload without the server
// still shows the right remaining time.
import { CLOCK_OFFSET_KEY, metaGet, metaPut } from './db';

let offset = 0;
let kept = 0;

export function serverNow(): number {
  return Date.now() + offset;
}

export function clockOffset(): number {
  return offset;
}

export function noteServerNow(serverTime: unknown, sentAt: number, receivedAt: number): void {
  if (typeof serverTime !== 'number' || !Number.isFinite(serverTime)) return;
  offset = Math.round(serverTime - (sentAt + receivedAt) / 2);
  // Small wobbles are not worth a disk write on every heartbeat.
  if (Math.abs(offset - kept) >= 250) {
    kept = offset;
    metaPut(CLOCK_OFFSET_KEY, offset).catch(() => {});
  }
}

export async function loadClockOffset(): Promise<void> {
  try {
    const stored = await metaGet<number>(CLOCK_OFFSET_KEY);
    if (typeof stored === 'number' && Number.isFinite(stored)) offset = kept = stored;
  } catch {
    // No device database: the device clock until the first answer.
  }
}
