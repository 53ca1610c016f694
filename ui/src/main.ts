// A small page that proves the road from the interface to the core: it calls
// a command by name, shows the answer, and lists events as they arrive.
import "./style.css";
import { bridge } from "./shim";

function element<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attributes: Record<string, string> = {},
  text = "",
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
  if (text) node.textContent = text;
  return node;
}

function describe(value: unknown): string {
  if (typeof value === "string") return value;
  try {
    return JSON.stringify(value, null, 2) ?? String(value);
  } catch {
    return String(value);
  }
}

function commandPanel(): HTMLElement {
  const form = element("form", { id: "command-form" });
  const name = element("input", { id: "command-name", value: "get_settings", "aria-label": "Command" });
  const args = element("textarea", { id: "command-args", rows: "3", "aria-label": "Arguments (JSON)" });
  args.value = "{}";
  const run = element("button", { id: "command-run", type: "submit" }, "Invoke");
  const result = element("pre", { id: "command-result", "data-state": "idle" });
  form.append(element("h2", {}, "Command"), name, args, run, result);

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const qv = bridge();
    if (!qv) {
      result.dataset.state = "error";
      result.textContent = "The command bridge is not available.";
      return;
    }
    let parsed: Record<string, unknown>;
    try {
      parsed = JSON.parse(args.value || "{}") as Record<string, unknown>;
    } catch {
      result.dataset.state = "error";
      result.textContent = "The arguments are not valid JSON.";
      return;
    }
    result.dataset.state = "pending";
    result.textContent = "…";
    try {
      const answer = await qv.invoke(name.value.trim(), parsed);
      result.dataset.state = "ok";
      result.textContent = describe(answer);
    } catch (error) {
      result.dataset.state = "error";
      result.textContent = describe(error);
    }
  });
  return form;
}

function eventPanel(): HTMLElement {
  const form = element("form", { id: "event-form" });
  const name = element("input", { id: "event-name", placeholder: "event name", "aria-label": "Event" });
  const listen = element("button", { id: "event-listen", type: "submit" }, "Listen");
  const status = element("p", { id: "event-status" });
  const log = element("ol", { id: "event-log" });
  form.append(element("h2", {}, "Events"), name, listen, status, log);

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const qv = bridge();
    const eventName = name.value.trim();
    if (!qv || !eventName) return;
    try {
      await qv.listen(eventName, (received) => {
        const item = element("li", { "data-event": eventName });
        item.append(element("strong", {}, eventName), element("pre", {}, describe(received)));
        log.append(item);
      });
      status.textContent = `Listening for ${eventName}.`;
    } catch (error) {
      status.textContent = describe(error);
    }
  });
  return form;
}

const root = document.getElementById("root");
if (root) {
  const main = element("main");
  main.append(element("h1", {}, "quorvel"));
  if (!bridge()) main.append(element("p", { id: "bridge-missing" }, "The command bridge is not available."));
  main.append(commandPanel(), eventPanel());
  root.append(main);
}
