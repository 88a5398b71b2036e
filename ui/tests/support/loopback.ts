// Loopback stand-ins for a provider and the vendor's service, for the real-app checks: each
// records the method, path and authorization of every request and answers it with JSON.
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { createServer, type IncomingMessage, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { join } from "node:path";

export interface Seen {
  method: string;
  path: string;
  authorization: string;
}

export interface Loopback {
  origin: string;
  seen: Seen[];
  close(): Promise<void>;
}

export async function serve(answer: (request: IncomingMessage, body: string) => [number, unknown]): Promise<Loopback> {
  const seen: Seen[] = [];
  const server: Server = createServer((request, response) => {
    let body = "";
    request.on("data", (chunk: Buffer) => (body += chunk.toString()));
    request.on("end", () => {
      seen.push({ method: request.method ?? "", path: request.url ?? "", authorization: String(request.headers.authorization ?? "") });
      const [status, value] = answer(request, body);
      response.writeHead(status, { "Content-Type": "application/json" });
      response.end(JSON.stringify(value));
    });
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address() as AddressInfo;
  return { origin: `http://127.0.0.1:${port}`, seen, close: () => new Promise<void>((done) => server.close(() => done())) };
}

// An OpenAI-compatible provider: its model list and a completed chat answer.
export const provider = () =>
  serve((request) => {
    if (request.method === "GET" && request.url === "/v1/models") {
      return [200, { data: [{ id: "stand-in-large" }, { id: "stand-in-small" }, { id: "stand-in-embedding" }] }];
    }
    if (request.method === "POST" && request.url === "/v1/chat/completions") {
      return [200, { choices: [{ index: 0, finish_reason: "stop", message: { role: "assistant", content: "Edited." } }] }];
    }
    return [404, { error: "not found" }];
  });

// The vendor's service as far as the catalog goes.
export const cloudService = () =>
  serve((request) => {
    if (request.method === "GET" && request.url === "/api/desktop/models") {
      return [200, { code: 0, message: "ok", data: {
        models: [{ id: "cloud-chat", name: "Cloud Chat", provider: "Acme", capability: "chat", recommended: true }],
        preferences: { chatModelId: "cloud-chat", imageModelId: "" }, credits: 5, updatedAt: "2026-01-01T00:00:00Z",
      } }];
    }
    return [404, { code: 1, message: "not found", data: null }];
  });

// Regular files under a directory; the desktop runtime directory (sockets and mounts that end with
// the session) is left out.
export function filesUnder(dir: string): string[] {
  if (!existsSync(dir)) return [];
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (path.endsWith(join("xdg", "runtime"))) return [];
    const kind = statSync(path);
    return kind.isDirectory() ? filesUnder(path) : kind.isFile() ? [path] : [];
  });
}

/**
 * The regular files under `dir` (as filesUnder) that hold any of `secrets`, and how many files were
 * read. A file that a running app removes meanwhile (its atomic writes' temporary files) is skipped.
 */
export function filesHolding(dir: string, secrets: string[]): { read: number; holding: string[] } {
  let read = 0;
  const holding: string[] = [];
  for (const file of filesUnder(dir)) {
    let bytes: Buffer;
    try {
      bytes = readFileSync(file);
    } catch (error) {
      if ((error as NodeJS.ErrnoException).code === "ENOENT") continue;
      throw error;
    }
    read++;
    for (const secret of secrets) if (bytes.includes(secret)) holding.push(`${file} holds ${secret}`);
  }
  return { read, holding };
}
