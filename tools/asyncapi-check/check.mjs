// Checks an AsyncAPI document with the AsyncAPI project's own parser: the document against the
// AsyncAPI 3.0 JSON Schemas (bindings included) and the parser's rules. Prints every finding;
// exits 1 when any is an error, or a warning with --strict.
//   node tools/asyncapi-check/check.mjs [--strict] docs/asyncapi.yaml
import { readFile } from 'node:fs/promises';
import { Parser, fromFile } from '@asyncapi/parser';

const args = process.argv.slice(2);
const strict = args.includes('--strict');
const path = args.find((arg) => !arg.startsWith('--'));
if (!path) {
  console.error('usage: check.mjs [--strict] DOCUMENT');
  process.exit(2);
}
await readFile(path); // a missing file is said plainly, before the parser
const severities = ['error', 'warning', 'information', 'hint'];
const { document, diagnostics } = await fromFile(new Parser(), path).parse();
for (const d of diagnostics) {
  const where = d.range ? `${d.range.start.line + 1}:${d.range.start.character + 1}` : '?';
  console.log(`${path}:${where}: ${severities[d.severity]}: ${d.message} (${d.code}) at ${d.path.join('.')}`);
}
const failing = diagnostics.filter((d) => d.severity === 0 || (strict && d.severity === 1));
if (!document || failing.length > 0) {
  console.log(`${path}: not valid (${failing.length} finding(s) above)`);
  process.exit(1);
}
const channels = document.channels().length;
const messages = document.allMessages().length;
console.log(`${path}: valid AsyncAPI ${document.version()} (${channels} channels, ${messages} messages)`);
