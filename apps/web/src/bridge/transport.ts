export type BridgeKind = "webkit" | "http";
export type WindowAction = "close" | "startDragging";
export type HostEventSink = (name: string, payload: unknown) => void;

/** One way of reaching the host; the client above it is the same for both. */
export interface Transport {
  readonly kind: BridgeKind;
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  emit(event: string, payload: unknown): Promise<void>;
  windowAction(action: WindowAction): Promise<void>;
  /** Starts delivering host events to the sink; calling it again does nothing. */
  startEvents(sink: HostEventSink): void;
}

export const MISSING_BRIDGE_ERROR = "Host internals are unavailable";

/** Turns a `{ok, value}` / `{ok:false, error}` reply into a value or an Error with the host's text. */
export function unwrapReply(reply: unknown): unknown {
  let parsed = reply;
  if (typeof parsed === "string") {
    try {
      parsed = JSON.parse(parsed);
    } catch {
      throw new Error("The host sent a reply that is not JSON");
    }
  }
  if (parsed && typeof parsed === "object" && "ok" in parsed) {
    const record = parsed as { ok: unknown; value?: unknown; error?: unknown };
    if (record.ok === true) return record.value ?? null;
    if (record.ok === false) {
      throw new Error(typeof record.error === "string" ? record.error : String(record.error));
    }
  }
  throw new Error("The host sent a malformed reply");
}
