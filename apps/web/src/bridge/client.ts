import { sessionStore } from "../platform/storage";
import type { BridgeCommands, HostEvents, PageEvents } from "./commands.gen";
import { HttpTransport } from "./http";
import { captureBridgeToken } from "./token";
import { MISSING_BRIDGE_ERROR, type JsonText, type Transport, type WindowAction } from "./transport";
import { onHostOrigin, WebKitTransport, webkitHandler } from "./webkit";

export type CommandName = keyof BridgeCommands;
export type CommandArgs<N extends CommandName> = BridgeCommands[N]["args"];
export type CommandResult<N extends CommandName> = BridgeCommands[N]["result"];
export type HostEventName = keyof HostEvents;
export type PageEventName = keyof PageEvents;

/** Each argument as its value or as its value with the JSON text already made. */
type Sendable<A> = { [K in keyof A]: A[K] | JsonText<A[K]> };

/** Commands without required arguments may be called without an argument object. */
type ArgsParam<N extends CommandName> =
  Record<string, never> extends CommandArgs<N> ? [args?: Sendable<CommandArgs<N>>] : [args: Sendable<CommandArgs<N>>];

type Listener = (payload: unknown) => void;

declare global {
  interface Window {
    __quorelHostEvent?: (name: string, payload: unknown) => void;
  }
}

interface BridgeState {
  token: string | null;
  transport: Transport | null;
}

let state: BridgeState | null = null;
const listeners = new Map<string, Set<Listener>>();

function dispatchHostEvent(name: string, payload: unknown): void {
  for (const listener of Array.from(listeners.get(name) ?? [])) {
    try {
      listener(payload);
    } catch (err) {
      console.error(`[bridge] listener for ${name} failed:`, err);
    }
  }
  // Engine page events travel the same way and are re-dispatched as DOM events so
  // every screen hears them like events of its own page.
  if (name.startsWith("quorel:")) {
    window.dispatchEvent(new CustomEvent(name, { detail: payload }));
  }
}

/**
 * Picks up the browser-mode token and installs the host's event entry point. Runs
 * once at load; everything else calls it lazily as well.
 */
export function initBridge(): void {
  if (state) return;
  state = {
    token: captureBridgeToken({ location: window.location, history: window.history, storage: sessionStore() }),
    transport: null,
  };
  window.__quorelHostEvent = dispatchHostEvent;
}

function currentTransport(): Transport | null {
  initBridge();
  const s = state as BridgeState;
  if (s.transport) return s.transport;
  const handler = webkitHandler();
  if (handler) s.transport = new WebKitTransport(handler);
  else if (s.token) s.transport = new HttpTransport(s.token);
  if (s.transport && listeners.size > 0) s.transport.startEvents(dispatchHostEvent);
  return s.transport;
}

/** True inside the desktop window and in browser mode served by the host. */
export function isDesktopHost(): boolean {
  initBridge();
  return webkitHandler() !== null || onHostOrigin() || (state as BridgeState).token !== null;
}

/** True when commands can be sent right now. */
export function hasBridge(): boolean {
  return currentTransport() !== null;
}

function requireTransport(): Transport {
  const transport = currentTransport();
  if (!transport) throw new Error(MISSING_BRIDGE_ERROR);
  return transport;
}

/** Calls a host or engine command; a failure rejects with the host's text unchanged. */
export async function invoke<N extends CommandName>(name: N, ...rest: ArgsParam<N>): Promise<CommandResult<N>> {
  const transport = requireTransport();
  const args = (rest[0] ?? {}) as Record<string, unknown>;
  return (await transport.invoke(name, args)) as CommandResult<N>;
}

/** Best-effort call: any failure, including a missing bridge, yields the fallback. */
export async function tryInvoke<N extends CommandName, F>(
  name: N,
  args: CommandArgs<N>,
  fallback: F,
): Promise<CommandResult<N> | F> {
  try {
    const transport = currentTransport();
    if (!transport) return fallback;
    return (await transport.invoke(name, args as Record<string, unknown>)) as CommandResult<N>;
  } catch {
    return fallback;
  }
}

/** Sends an event from the page to the host. */
export async function emit<E extends PageEventName>(event: E, payload: PageEvents[E]): Promise<void> {
  await requireTransport().emit(event, payload);
}

/** Acts on the window that shows this page (no-op in a browser tab). */
export async function windowAction(action: WindowAction): Promise<void> {
  await requireTransport().windowAction(action);
}

/** Subscribes to a host event; returns the unsubscribe function. */
export function listen<E extends HostEventName>(event: E, handler: (payload: HostEvents[E]) => void): () => void {
  return listenAny(event, handler as Listener);
}

export function listenAny(event: string, handler: Listener): () => void {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  set.add(handler);
  currentTransport()?.startEvents(dispatchHostEvent);
  return () => {
    const current = listeners.get(event);
    if (!current) return;
    current.delete(handler);
    if (current.size === 0) listeners.delete(event);
  };
}

/** Polls for the bridge (the window's message handler can appear after the first script runs). */
export async function waitForBridge(attempts = 20, intervalMs = 100): Promise<boolean> {
  for (let i = 0; i < attempts; i += 1) {
    if (hasBridge()) return true;
    await new Promise((done) => setTimeout(done, intervalMs));
  }
  return hasBridge();
}

/** Forgets the detected transport; for tests that switch environments. */
export function resetBridgeForTests(): void {
  state = null;
  listeners.clear();
  delete window.__quorelHostEvent;
}
