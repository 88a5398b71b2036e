import { Server } from "lucide-react";
import productLogo from "../../public/logo.svg?inline";
import anthropic from "./marks/anthropic.svg?inline";
import deepseek from "./marks/deepseek.svg?inline";
import gemini from "./marks/gemini.svg?inline";
import groq from "./marks/groq.svg?inline";
import mistral from "./marks/mistral.svg?inline";
import moonshot from "./marks/moonshot.svg?inline";
import openai from "./marks/openai.svg?inline";
import openrouter from "./marks/openrouter.svg?inline";

export interface ProviderMark {
  name: string;
  src: string;
  monochrome: boolean;
}

// Tested in this order; the first word the provider's name contains gives its mark.
const marks: Array<{ words: string[]; mark: ProviderMark }> = [
  { words: ["corvane"], mark: { name: "corvane", src: productLogo, monochrome: false } },
  { words: ["openrouter"], mark: { name: "openrouter", src: openrouter, monochrome: false } },
  { words: ["anthropic"], mark: { name: "anthropic", src: anthropic, monochrome: true } },
  { words: ["gemini", "google"], mark: { name: "gemini", src: gemini, monochrome: false } },
  { words: ["deepseek"], mark: { name: "deepseek", src: deepseek, monochrome: false } },
  { words: ["moonshot", "kimi"], mark: { name: "moonshot", src: moonshot, monochrome: true } },
  { words: ["groq"], mark: { name: "groq", src: groq, monochrome: true } },
  { words: ["mistral"], mark: { name: "mistral", src: mistral, monochrome: false } },
  { words: ["openai"], mark: { name: "openai", src: openai, monochrome: true } },
];

export function providerMark(provider: string): ProviderMark | undefined {
  const name = provider.toLowerCase();
  return marks.find(({ words }) => words.some((word) => name.includes(word)))?.mark;
}

export function ProviderLogo({ provider }: { provider: string }) {
  const mark = providerMark(provider);
  if (!mark) return <Server size={16} className="model-provider-fallback" aria-hidden="true" />;
  return <img className="model-provider-brand" src={mark.src} alt="" aria-hidden="true" data-monochrome={String(mark.monochrome)} />;
}
