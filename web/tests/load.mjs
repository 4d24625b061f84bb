// Loads chosen script parts of the page into a fresh vm context, with the same text
// replacement as the build, for any of the six languages. Parts that touch the page while they
// load cannot be loaded here; the context has only a root element with the language.
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

import { translatedParts } from "../build.mjs";

const ROOT = join(dirname(fileURLToPath(import.meta.url)), "..");

// load("en", ["10-base.js"], {localStorage}) → get(name) gives a top-level binding of the parts.
export function load(lang, parts, globals = {}) {
  const code = translatedParts(ROOT, lang, parts);
  const ctx = vm.createContext({ document: { documentElement: { lang } }, ...globals });
  vm.runInContext(`"use strict";\n${code}`, ctx, { filename: parts.join("+") });
  return (name) => vm.runInContext(name, ctx);
}
