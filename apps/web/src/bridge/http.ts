import { SseParser } from "./sse";
import { JsonText, unwrapReply, type HostEventSink, type Transport, type WindowAction } from "./transport";

export const EVENTS_BACKOFF_MIN_MS = 250;
export const EVENTS_BACKOFF_MAX_MS = 10_000;
// A stream that stayed open this long counts as healthy, so the next drop starts
// the back-off from the bottom again.
const HEALTHY_STREAM_MS = 5_000;
const KEEPALIVE_LIMIT = 60_000;

let pageLeaving = false;
if (typeof window !== "undefined") {
  // Registered before any screen's own handler, so their last saves see it.
  window.addEventListener("pagehide", () => {
    pageLeaving = true;
  });
  window.addEventListener("pageshow", () => {
    pageLeaving = false;
  });
}

export function eventsBackoffMs(attempt: number): number {
  return Math.min(EVENTS_BACKOFF_MAX_MS, EVENTS_BACKOFF_MIN_MS * 2 ** Math.max(0, attempt));
}

function authError(status: number): Error {
  return new Error(
    `The QuorelDocs host refused this page's bridge token (HTTP ${status}). ` +
      "Open the address that quoreldocs --serve printed, including its #token part.",
  );
}

interface HttpTransportOptions {
  fetch?: typeof fetch;
  sleep?: (ms: number) => Promise<void>;
  now?: () => number;
}

/** The text of an invoke request: what `JSON.stringify` gives, with `JsonText` arguments spliced in as they are. */
export function invokeRequestText(command: string, args: Record<string, unknown>): string {
  if (!Object.values(args).some((v) => v instanceof JsonText)) return JSON.stringify({ command, args });
  const members: string[] = [];
  for (const [key, value] of Object.entries(args)) {
    const text = value instanceof JsonText ? value.text : JSON.stringify(value);
    // As JSON.stringify leaves out members without a JSON form (undefined, functions).
    if (text !== undefined) members.push(`${JSON.stringify(key)}:${text}`);
  }
  return `{"command":${JSON.stringify(command)},"args":{${members.join(",")}}}`;
}

/** Browser mode: the page is served by `quoreldocs --serve` on the loopback interface. */
export class HttpTransport implements Transport {
  readonly kind = "http" as const;
  private readonly fetchImpl: typeof fetch;
  private readonly sleep: (ms: number) => Promise<void>;
  private readonly now: () => number;
  private streaming = false;

  constructor(
    private readonly token: string,
    options: HttpTransportOptions = {},
  ) {
    this.fetchImpl = options.fetch ?? ((input, init) => fetch(input, init));
    this.sleep = options.sleep ?? ((ms) => new Promise((done) => setTimeout(done, ms)));
    this.now = options.now ?? (() => Date.now());
  }

  private async post(path: string, text0: string): Promise<unknown> {
    const response = await this.fetchImpl(path, {
      method: "POST",
      headers: { Authorization: `Bearer ${this.token}`, "Content-Type": "application/json" },
      body: text0,
      cache: "no-store",
      // A save sent while the tab closes (pending body, title) still reaches the host; the
      // browser carries such requests up to 64 KiB. Other calls keep the ordinary path.
      keepalive: pageLeaving && text0.length <= KEEPALIVE_LIMIT,
    });
    if (response.status === 401 || response.status === 403) throw authError(response.status);
    const text = await response.text();
    let reply: unknown;
    try {
      reply = JSON.parse(text);
    } catch {
      throw new Error(`The QuorelDocs host answered HTTP ${response.status} without a bridge reply`);
    }
    return unwrapReply(reply);
  }

  invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    return this.post("/__bridge/invoke", invokeRequestText(command, args));
  }

  async emit(event: string, payload: unknown): Promise<void> {
    await this.post("/__bridge/emit", JSON.stringify({ event, payload: payload ?? null }));
  }

  async windowAction(_action: WindowAction): Promise<void> {
    // A browser tab has no host window to close or drag.
  }

  startEvents(sink: HostEventSink): void {
    if (this.streaming) return;
    this.streaming = true;
    void this.streamEvents(sink);
  }

  /** Reads the event stream until the token is refused, reconnecting with a capped back-off. */
  async streamEvents(sink: HostEventSink, signal?: AbortSignal): Promise<void> {
    let attempt = 0;
    while (!signal?.aborted) {
      const openedAt = this.now();
      try {
        const response = await this.fetchImpl("/__bridge/events", {
          headers: { Authorization: `Bearer ${this.token}`, Accept: "text/event-stream" },
          cache: "no-store",
          signal,
        });
        if (response.status === 401 || response.status === 403) {
          console.error(authError(response.status).message);
          return;
        }
        if (!response.ok || !response.body) throw new Error(`event stream answered HTTP ${response.status}`);
        const reader = response.body.getReader();
        const parser = new SseParser();
        for (;;) {
          const { done, value } = await reader.read();
          if (done) break;
          for (const message of parser.push(value)) deliver(sink, message.event, message.data);
        }
      } catch (err) {
        if (signal?.aborted) return;
        console.warn("[bridge] event stream interrupted:", err instanceof Error ? err.message : err);
      }
      if (this.now() - openedAt >= HEALTHY_STREAM_MS) attempt = 0;
      await this.sleep(eventsBackoffMs(attempt));
      attempt += 1;
    }
  }
}

function deliver(sink: HostEventSink, name: string, data: string): void {
  let payload: unknown;
  try {
    payload = data === "" ? null : JSON.parse(data);
  } catch {
    console.warn(`[bridge] dropped event ${name}: payload is not JSON`);
    return;
  }
  sink(name, payload);
}
