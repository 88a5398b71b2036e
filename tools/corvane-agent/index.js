// Script of the stand-in agent runtime. Its live mode needs nothing from this file; test builds put
// a scenario file in its place to make the runtime play that scenario.
