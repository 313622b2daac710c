export type BridgeKind = "webkit" | "http";
export type WindowAction = "close" | "startDragging" | "activate";
export type HostEventSink = (name: string, payload: unknown) => void;

/**
 * A command argument whose JSON text the caller already has (a long page's body, which
 * the editor keeps as text): browser mode sends that text as it is instead of serialising
 * the value again, megabytes on the main thread; the desktop window posts the value.
 * Only as a top-level argument.
 */
export class JsonText<T = unknown> {
  constructor(
    readonly value: T,
    readonly text: string,
  ) {}
  toJSON(): T {
    return this.value;
  }
}

/** The arguments with every `JsonText` replaced by its value. */
export function plainArgs(args: Record<string, unknown>): Record<string, unknown> {
  if (!Object.values(args).some((v) => v instanceof JsonText)) return args;
  return Object.fromEntries(Object.entries(args).map(([k, v]) => [k, v instanceof JsonText ? v.value : v]));
}

/** One way of reaching the host; the client above it is the same for both. */
export interface Transport {
  readonly kind: BridgeKind;
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  emit(event: string, payload: unknown): Promise<void>;
  windowAction(action: WindowAction): Promise<void>;
  /** Starts delivering host events to the sink; calling it again does nothing. */
  startEvents(sink: HostEventSink): void;
}

// Shown when a page runs without the program behind it (opened from a file or another
// server): it says what to do instead of naming internals.
export const MISSING_BRIDGE_ERROR =
  "This page is not connected to the QuorelDocs program. Open it from the QuorelDocs window, or start quoreldocs --serve and open the address it prints.";

/**
 * A command's failure as the host reported it: the user-readable text as the message and,
 * where the product defines one, a code ("E2EE_LOCKED", "IDB_RESET_FAILED", ...).
 */
export class BridgeError extends Error {
  readonly code: string | null;
  constructor(message: string, code: string | null = null) {
    super(message);
    this.name = "BridgeError";
    this.code = code;
  }
}

/** True for a host error carrying the given code. */
export function hasErrorCode(error: unknown, code: string): boolean {
  return error instanceof BridgeError && error.code === code;
}

/** Turns a `{ok, value}` / `{ok:false, error, code?}` reply into a value or a BridgeError. */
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
    const record = parsed as { ok: unknown; value?: unknown; error?: unknown; code?: unknown };
    if (record.ok === true) return record.value ?? null;
    if (record.ok === false) {
      throw new BridgeError(
        typeof record.error === "string" ? record.error : String(record.error),
        typeof record.code === "string" && record.code !== "" ? record.code : null,
      );
    }
  }
  throw new Error("The host sent a malformed reply");
}
