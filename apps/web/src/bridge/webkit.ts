import { plainArgs, unwrapReply, type HostEventSink, type Transport, type WindowAction } from "./transport";

interface ScriptMessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, ScriptMessageHandler | undefined> };
  }
}

export const HOST_ORIGIN_PROTOCOL = "quorel:";
export const HOST_ORIGIN_HOSTNAME = "app";

export function webkitHandler(): ScriptMessageHandler | null {
  try {
    return window.webkit?.messageHandlers?.quorel ?? null;
  } catch {
    return null;
  }
}

export function onHostOrigin(): boolean {
  return location.protocol === HOST_ORIGIN_PROTOCOL && location.hostname === HOST_ORIGIN_HOSTNAME;
}

/** The desktop window: replies come back as the promise of postMessage. */
export class WebKitTransport implements Transport {
  readonly kind = "webkit" as const;

  constructor(private readonly handler: ScriptMessageHandler) {}

  async invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    return unwrapReply(await this.handler.postMessage({ kind: "invoke", command, args: plainArgs(args) }));
  }

  async emit(event: string, payload: unknown): Promise<void> {
    unwrapReply(await this.handler.postMessage({ kind: "emit", event, payload: payload ?? null }));
  }

  async windowAction(action: WindowAction): Promise<void> {
    unwrapReply(await this.handler.postMessage({ kind: "window", action }));
  }

  startEvents(_sink: HostEventSink): void {
    // The host calls window.__quorelHostEvent directly; the client installs it.
  }
}
