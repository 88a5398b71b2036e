// Script of the stand-in agent runtime. Its live mode needs nothing from this file; a scenario
// file (first line "#corvane-agent-scenario") in its place makes the runtime play that scenario.
