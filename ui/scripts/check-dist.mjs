// Fails the build unless dist holds exactly the four files the shell embeds.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative, resolve } from "node:path";

const dist = resolve(new URL("..", import.meta.url).pathname, process.env.CORVANE_UI_DIST || "dist");

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const full = join(dir, name);
    return statSync(full).isDirectory() ? walk(full) : [relative(dist, full)];
  });
}

const files = walk(dist).sort();
const scripts = files.filter((f) => /^assets\/index-[A-Za-z0-9_-]{8}\.js$/.test(f));
const sheets = files.filter((f) => /^assets\/index-[A-Za-z0-9_-]{8}\.css$/.test(f));
const problems = [];
if (files.length !== 4) problems.push(`expected 4 files, found ${files.length}: ${files.join(", ")}`);
for (const name of ["index.html", "logo.svg"]) if (!files.includes(name)) problems.push(`missing ${name}`);
if (scripts.length !== 1) problems.push(`expected one assets/index-*.js, found ${scripts.length}`);
if (sheets.length !== 1) problems.push(`expected one assets/index-*.css, found ${sheets.length}`);
if (files.includes("index.html")) {
  const html = readFileSync(join(dist, "index.html"), "utf8");
  for (const asset of [...scripts, ...sheets]) {
    if (!html.includes(`/${asset}`)) problems.push(`index.html does not name /${asset}`);
  }
  if (/<script(?![^>]*\bsrc=)[^>]*>/i.test(html)) problems.push("index.html holds an inline script");
}
if (problems.length) {
  console.error(`check-dist: ${problems.join("; ")}`);
  process.exit(1);
}
console.log(`check-dist: ${files.join(", ")}`);
