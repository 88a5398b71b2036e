import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { I18nProvider } from "./i18n";
import { Root } from "./Root";
import "./styles.css";

const container = document.getElementById("root");
if (container) {
  container.replaceChildren();
  createRoot(container).render(
    <StrictMode>
      <I18nProvider>
        <Root />
      </I18nProvider>
    </StrictMode>,
  );
}
