// The core's own texts that the page recognises word for word, to name a field or to show a
// translation. A unit test finds every one of them in the core's sources, so a text reworded on one
// side alone fails there rather than slip through untranslated.

/** The refusals of a model setup (and of listing a provider's models), by the field they are about. */
export const modelRefusals = {
  name: "Each model needs a name of at most 80 characters",
  usage: "Model usage notes must be at most 500 characters",
  baseUrlMissing: "Enter the provider API base URL",
  insecureUrl: "Use HTTPS, or HTTP only for a loopback provider",
  urlCredentials: "The AI API base URL cannot contain credentials or a query string",
  invalidUrl: "Enter a valid AI API base URL",
  modelId: "Enter a model name of at most 200 characters",
  keyTooLong: "The API key is too long",
} as const;

export type ModelRefusal = keyof typeof modelRefusals;

/** A missing key: this, then the model's name. */
export const keyMissingLead = "Enter an API key for ";

/** A captured path that is not there: the path, then this. */
export const pathMissingTail = " does not exist";

/** An apply's outcome: "Applied ", the number of changes, then this ("change" for one is also taken). */
export const appliedChangesLead = "Applied ";
export const appliedChangesTail = " Agent changes after workspace and Hash verification.";

/** An apply to the source application: this, then the application. */
export const appliedToLead = "Applied to ";

/** A model test's answer: the model's name, then one of these. */
export const modelReadyTail = " is ready.";
export const imageModelReadyTail = " is ready for image requests.";

/** Parts of the capture's limit refusals, which the page finds anywhere in the text. */
export const inputLimitPart = "input exceeds 20,000 files or 1 GiB";
export const rootLimitPart = "Select between 1 and 100 files or directories";
