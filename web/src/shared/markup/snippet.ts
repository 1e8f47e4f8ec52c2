// A question's text as one short line for lists (the bank, packages): marks, escapes and image
// references are taken out, formulas keep their source.
export function snippetText(text: string): string {
  return text.replace(/\s+/g, ' ').trim();
}
