// Stand-in root view until the page is built: asks the core for the platform answer and shows it.
const root = document.getElementById("root");
const view = document.createElement("main");
view.className = "placeholder";
view.setAttribute("aria-live", "polite");
const title = document.createElement("strong");
title.textContent = "Corvane";
const answer = document.createElement("pre");
answer.id = "platform-compatibility";
view.append(title, answer);
root.replaceChildren(view);
window.__CORVANE__.invoke("get_platform_compatibility").then(
  (value) => { answer.textContent = JSON.stringify(value, null, 2); answer.dataset.state = "ok"; },
  (error) => { answer.textContent = String(error); answer.dataset.state = "error"; },
);
