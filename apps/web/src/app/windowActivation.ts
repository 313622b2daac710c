export const ACTIVATION_DELAY_MS = 150;
export const ACTIVATION_ROUNDS = 20;
export const ACTIVATION_INTERVAL_MS = 250;

export interface ActivationDeps {
  /** Un-minimises, shows, asks for attention and focuses the window. */
  activate(): Promise<unknown>;
  hasFocus(): boolean;
  wait(ms: number): Promise<void>;
}

/**
 * Brings the main window forward after start-up. Window managers often refuse focus to
 * a window that appeared without user input, so the request is repeated until it sticks.
 */
export async function activateMainWindow(deps: ActivationDeps): Promise<boolean> {
  for (let round = 0; round < ACTIVATION_ROUNDS; round += 1) {
    if (round > 0) await deps.wait(ACTIVATION_INTERVAL_MS);
    try {
      await deps.activate();
    } catch {
      // A refused round is retried like an unfocused one.
    }
    if (deps.hasFocus()) return true;
  }
  console.warn("[desktop] Main window was still not focused after repeated boot activation attempts.");
  return false;
}
