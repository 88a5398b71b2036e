#pragma once
namespace corvane::agent_standin {
// The live mode: a minimal agent for OpenAI-compatible chat completions with four file tools.
int run_live();
}  // namespace corvane::agent_standin
