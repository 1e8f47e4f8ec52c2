// What the server and the pages agree on besides the shapes: the limits the pages enforce before
// sending, the error codes they act on, and the API paths they call. All of it is read from
// api.json, which the server's tests also read and compare with the server's own constants, codes
// and route table.
import contract from './api.json';

export const LIMITS: Readonly<typeof contract.limits> = contract.limits;
export const CODES: Readonly<typeof contract.codes> = contract.codes;

export type PathName = keyof typeof contract.paths;

// The path of a route, with each "{name}" segment filled in from `params`.
export function apiPath(name: PathName, params: Record<string, string | number> = {}): string {
  return contract.paths[name].replace(/\{([a-z_]+)\}/g, (_, key: string) => {
    const value = params[key];
    if (value === undefined) throw new Error(`apiPath ${name}: no value for {${key}}`);
    return encodeURIComponent(String(value));
  });
}
