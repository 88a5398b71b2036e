import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { Root } from "./Root";
import "./styles.css";

const container = document.getElementById("root");
if (container) {
  container.replaceChildren();
  createRoot(container).render(
    <StrictMode>
      <Root />
    </StrictMode>,
  );
}
