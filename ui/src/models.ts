import type { ModelSettingsState, SaveModelInput } from "./records";

export const agentModelName = "Agent model";
export const agentModelDescription = "Plans the task, uses tools, and decides when a specialist model helps.";

/** What the page holds before the core's first answer. */
export const defaultModelSettings: ModelSettingsState = {
  models: [
    {
      id: "agent",
      name: agentModelName,
      description: agentModelDescription,
      capability: "agent",
      kind: "corvane-cloud",
      providerLabel: "Corvane Cloud",
      baseUrl: "",
      model: "",
      hasApiKey: false,
      ready: false,
    },
  ],
  cloudAvailable: true,
  cloudAuthenticated: false,
  ready: false,
};

/** The settings panel's editable copy of a model setup; keys are never part of it. */
export function draftsFromState(state: ModelSettingsState): SaveModelInput[] {
  return state.models.map((model) => {
    const agent = model.capability === "agent";
    return {
      id: model.id,
      name: agent ? agentModelName : model.name,
      description: agent ? agentModelDescription : model.description,
      capability: model.capability,
      kind: model.kind,
      baseUrl: model.baseUrl,
      model: model.model,
      apiKey: "",
    };
  });
}
