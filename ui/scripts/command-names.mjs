// Prints the names of the page's Commands map (src/core.ts) as a JSON array, read from the
// source's syntax tree; fails when the map cannot be found.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import ts from "typescript";

const file = resolve(new URL("..", import.meta.url).pathname, "src/core.ts");
const source = ts.createSourceFile(file, readFileSync(file, "utf8"), ts.ScriptTarget.Latest);
const map = source.statements.find((node) => ts.isInterfaceDeclaration(node) && node.name.text === "Commands");
if (!map) {
  console.error(`command-names: ${file} declares no Commands interface`);
  process.exit(1);
}
const names = map.members.map((member) => {
  if (!ts.isPropertySignature(member) || !member.name || !(ts.isIdentifier(member.name) || ts.isStringLiteral(member.name))) {
    console.error(`command-names: a member of Commands that is not a named command: ${member.getText(source)}`);
    process.exit(1);
  }
  return member.name.text;
});
console.log(JSON.stringify(names));
