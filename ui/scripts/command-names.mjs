// Prints the names of the page's Commands map as a JSON array, read as the TypeScript checker sees
// the type: members inherited through `extends` and those of every merged declaration included.
// Fails when the map cannot be found, when the checker finds an error where the map or a type it
// extends is declared, or when a member has no name a command can carry (an index signature, a
// symbol key).
//   node scripts/command-names.mjs [FILE]
// FILE defaults to src/core.ts, read with the page's own sources and compiler options.
import { join, resolve } from "node:path";
import ts from "typescript";

const uiDir = resolve(new URL("..", import.meta.url).pathname);

function fail(text) {
  console.error(`command-names: ${text}`);
  process.exit(1);
}

function describe(diagnostic) {
  const text = ts.flattenDiagnosticMessageText(diagnostic.messageText, "\n");
  if (!diagnostic.file || diagnostic.start === undefined) return text;
  const { line, character } = diagnostic.file.getLineAndCharacterOfPosition(diagnostic.start);
  return `${diagnostic.file.fileName}:${line + 1}:${character + 1}: ${text}`;
}

const page = join(uiDir, "src/core.ts");
const file = process.argv[2] ? resolve(process.argv[2]) : page;
if (!ts.sys.fileExists(file)) fail(`no file ${file}`);
const config = ts.getParsedCommandLineOfConfigFile(join(uiDir, "tsconfig.json"), {}, {
  ...ts.sys,
  onUnRecoverableConfigFileDiagnostic: (diagnostic) => fail(describe(diagnostic)),
});
// The page's map is read with every source of the page, so a declaration merged from any of them
// counts.
const rootNames = file === page ? [...new Set([...config.fileNames, file])] : [file];
const program = ts.createProgram({ rootNames, options: config.options });
const checker = program.getTypeChecker();
const source = program.getSourceFile(file);

let symbol = checker.getSymbolsInScope(source, ts.SymbolFlags.Type).find((candidate) => candidate.name === "Commands");
if (symbol) symbol = checker.getExportSymbolOfSymbol(symbol);
if (symbol && symbol.flags & ts.SymbolFlags.Alias) symbol = checker.getAliasedSymbol(symbol);
if (!symbol?.declarations?.length) fail(`${file} declares no Commands type`);
const type = checker.getDeclaredTypeOfSymbol(symbol);

// The files that declare the map and every type it extends: an error there (a base type that does
// not resolve, a member name that is not a literal) would leave members out unseen.
const declaring = new Set();
const seen = new Set();
(function collect(current) {
  if (seen.has(current)) return;
  seen.add(current);
  for (const declaration of current.getSymbol()?.declarations ?? []) declaring.add(declaration.getSourceFile());
  if (current.isClassOrInterface()) for (const base of checker.getBaseTypes(current)) collect(base);
})(type);
for (const declaration of symbol.declarations) declaring.add(declaration.getSourceFile());
const errors = [...declaring].flatMap((sourceFile) => [
  ...program.getSyntacticDiagnostics(sourceFile),
  ...program.getSemanticDiagnostics(sourceFile),
]);
const errorList = errors.filter((diagnostic) => diagnostic.category === ts.DiagnosticCategory.Error);
if (errorList.length > 0) fail(`the checker cannot read Commands:\n${errorList.map(describe).join("\n")}`);

if (!(type.flags & ts.TypeFlags.Object)) fail(`Commands is not an object type: ${checker.typeToString(type)}`);
for (const index of checker.getIndexInfosOfType(type))
  fail(`Commands has an index signature (${checker.typeToString(index.keyType)} keys), which names no command`);
const names = checker.getPropertiesOfType(type).map((member) => {
  const name = member.getName();
  if (name.startsWith("__@") || name.startsWith("__#") || name === "") fail(`a member of Commands has no name a command can carry: ${checker.symbolToString(member)}`);
  return name;
});
if (names.length === 0) fail("Commands has no member");
console.log(JSON.stringify(names));
