import { configure } from "@testing-library/react";

// A loaded machine can stall a DOM render for over a second; waiting for what eventually appears
// must not fail on the library's 1 s default.
configure({ asyncUtilTimeout: 10_000 });
