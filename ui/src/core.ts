// The page's only way to the core: commands, events and the few shell operations, all through
// the bridge object the shell injects as window.__CORVANE__.

export interface CorvaneBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  call(operation: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: (payload: unknown) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<void>;
  readonly version: string;
  readonly languages: string[];
}

declare global {
  interface Window {
    __CORVANE__?: CorvaneBridge;
  }
}

/** Ends one subscription; it may fail, and the caller may try again. */
export type Unlisten = () => Promise<void>;

export function bridge(): CorvaneBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__CORVANE__;
}

/** True inside the app's window, false in a plain browser. */
export function hasBridge(): boolean {
  return bridge() !== undefined;
}

// Without the bridge a command fails the way a call through a missing object does in V8, so the
// error mapping recognises it whatever engine runs the page.
function missingBridge(member: string): TypeError {
  return new TypeError(`Cannot read properties of undefined (reading '${member}')`);
}

/** Calls a core command; rejects with the bare error text. */
export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) throw missingBridge("invoke");
  return (await b.invoke(command, args)) as T;
}

/** Ends a subscription on a 0 ms timer, trying again 16 ms after a failure, three attempts at most. */
export function unlistenWithRetry(unlisten: Unlisten, attempt = 1): void {
  setTimeout(
    () => {
      unlisten().catch(() => {
        if (attempt < 3) unlistenWithRetry(unlisten, attempt + 1);
      });
    },
    attempt === 1 ? 0 : 16,
  );
}

/** Subscribes to a named event; resolves the operation that ends the subscription. */
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const b = bridge();
  if (!b) throw missingBridge("listen");
  const id = await b.listen(event, (payload) => handler(payload as T));
  return () => b.unlisten(event, id);
}

async function shellCall<T>(operation: string, args?: Record<string, unknown>): Promise<T> {
  const b = bridge();
  if (!b) throw missingBridge("call");
  return (await b.call(operation, args)) as T;
}

export function appVersion(): Promise<string> {
  return shellCall<string>("app_version");
}

export function openedUrls(): Promise<string[] | null> {
  return shellCall<string[] | null>("opened_urls");
}

export function openUrl(url: string): Promise<void> {
  return shellCall<void>("open_url", { url });
}

/** Later openings of the application's URL schemes. */
export function onOpenUrl(handler: (urls: string[]) => void): Promise<Unlisten> {
  return listen<string[]>("shell://open-url", handler);
}

/** The ordered system language list the shell injects; empty outside the shell. */
export function systemLanguages(): string[] {
  const list = bridge()?.languages;
  return Array.isArray(list) ? list.filter((tag): tag is string => typeof tag === "string") : [];
}
