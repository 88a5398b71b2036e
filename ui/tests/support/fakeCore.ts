// A scripted stand-in for the core at the bridge's lowest layer: it installs an object of the
// bridge's shape on window.__CORVANE__. Calls without a scripted answer stay pending until the
// test settles them, and events can be pushed in any order. Self-contained, so the browser suite
// can bundle it into the page as an init script.

export type Answer = { ok: true; value: unknown } | { ok: false; error: string };
export type Script = Answer | ((args: Record<string, unknown>) => Answer | undefined);

export interface FakeCall {
  kind: "invoke" | "call";
  name: string;
  args: Record<string, unknown>;
  settled: boolean;
  resolve(value?: unknown): void;
  reject(error: string): void;
}

interface Listener {
  id: number;
  event: string;
  callback: (payload: unknown) => void;
}

export interface FakeCoreOptions {
  version?: string;
  languages?: string[];
}

export class FakeCore {
  readonly calls: FakeCall[] = [];
  readonly listeners: Listener[] = [];
  readonly unlistened: Array<{ event: string; id: number }> = [];
  version: string;
  languages: string[];
  private readonly scripts = new Map<string, Script[]>();
  private readonly standing = new Map<string, Script>();
  private nextListener = 1;

  constructor(options: FakeCoreOptions = {}) {
    this.version = options.version ?? "1.0.6";
    this.languages = options.languages ?? [];
  }

  /** Every later call of `name` answers this value. */
  answer(name: string, value: unknown): this {
    this.standing.set(name, { ok: true, value });
    return this;
  }

  /** Every later call of `name` fails with this text. */
  fail(name: string, error: string): this {
    this.standing.set(name, { ok: false, error });
    return this;
  }

  /** Every later call of `name` is answered by a function of its arguments (undefined: pending). */
  respond(name: string, script: (args: Record<string, unknown>) => Answer | undefined): this {
    this.standing.set(name, script);
    return this;
  }

  /** Only the next call of `name` gets this answer; queued before any standing answer. */
  once(name: string, answer: Answer): this {
    const queue = this.scripts.get(name) ?? [];
    queue.push(answer);
    this.scripts.set(name, queue);
    return this;
  }

  /** Later calls of `name` stay pending again. */
  defer(name: string): this {
    this.standing.delete(name);
    this.scripts.delete(name);
    return this;
  }

  callsOf(name: string): FakeCall[] {
    return this.calls.filter((call) => call.name === name);
  }

  pendingOf(name: string): FakeCall[] {
    return this.callsOf(name).filter((call) => !call.settled);
  }

  /** The oldest pending call of `name`; throws when there is none. */
  pending(name: string): FakeCall {
    const call = this.pendingOf(name)[0];
    if (!call) throw new Error(`no pending call of ${name}; calls so far: ${this.calls.map((c) => c.name).join(", ")}`);
    return call;
  }

  listenersOf(event: string): Listener[] {
    return this.listeners.filter((listener) => listener.event === event);
  }

  /** Delivers an event to every current listener of it; answers how many got it. */
  emit(event: string, payload: unknown = null): number {
    const targets = this.listenersOf(event);
    for (const listener of targets) listener.callback(payload);
    return targets.length;
  }

  bridge() {
    const core = this;
    return {
      get version() {
        return core.version;
      },
      get languages() {
        return core.languages;
      },
      invoke(command: string, args?: Record<string, unknown>) {
        return core.request("invoke", command, args ?? {});
      },
      call(operation: string, args?: Record<string, unknown>) {
        return core.request("call", operation, args ?? {});
      },
      async listen(event: string, callback: (payload: unknown) => void) {
        await core.request("call", "listen", { event, target: "any" });
        const id = core.nextListener++;
        core.listeners.push({ id, event, callback });
        return id;
      },
      async unlisten(event: string, id: number) {
        await core.request("call", "unlisten", { event, id });
        const index = core.listeners.findIndex((listener) => listener.id === id && listener.event === event);
        if (index >= 0) core.listeners.splice(index, 1);
        core.unlistened.push({ event, id });
      },
    };
  }

  install(target: { __CORVANE__?: unknown } = window as unknown as { __CORVANE__?: unknown }): this {
    target.__CORVANE__ = this.bridge();
    return this;
  }

  private scriptFor(kind: "invoke" | "call", name: string): Script | undefined {
    const queue = this.scripts.get(name);
    if (queue && queue.length > 0) return queue.shift();
    const standing = this.standing.get(name);
    if (standing) return standing;
    // Subscriptions and the version succeed unless a test scripts them otherwise.
    if (kind === "call" && (name === "listen" || name === "unlisten")) return { ok: true, value: null };
    if (kind === "call" && name === "app_version") return { ok: true, value: this.version };
    return undefined;
  }

  private request(kind: "invoke" | "call", name: string, args: Record<string, unknown>): Promise<unknown> {
    return new Promise((resolve, reject) => {
      const call: FakeCall = {
        kind,
        name,
        args,
        settled: false,
        resolve(value?: unknown) {
          if (call.settled) throw new Error(`${name} was already settled`);
          call.settled = true;
          resolve(value ?? null);
        },
        reject(error: string) {
          if (call.settled) throw new Error(`${name} was already settled`);
          call.settled = true;
          reject(error);
        },
      };
      this.calls.push(call);
      const script = this.scriptFor(kind, name);
      const answer = typeof script === "function" ? script(args) : script;
      if (!answer) return;
      if (answer.ok) call.resolve(answer.value);
      else call.reject(answer.error);
    });
  }
}
