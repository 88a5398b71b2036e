#pragma once
namespace corvane::agent_standin {
// The live mode: a small agent with four file tools on the working copy, for OpenAI-compatible,
// Anthropic and Gemini providers, its answers streamed.
int run_live();
}  // namespace corvane::agent_standin
