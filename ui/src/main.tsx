import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { I18nProvider } from "./i18n";
import { AppShell } from "./shell/AppShell";
// The style sheets, in their cascade order.
import "./shell/styles.css";
import "./capture/styles.css";
import "./conversation/styles.css";
import "./review/styles.css";
import "./settings/styles.css";

const container = document.getElementById("root");
if (container) {
  container.replaceChildren();
  createRoot(container).render(
    <StrictMode>
      <I18nProvider>
        <AppShell />
      </I18nProvider>
    </StrictMode>,
  );
}
