export interface CloseCaptureSteps {
  /** Closes this page's own host window. */
  closeWindow(): Promise<void>;
  /** Asks the host to close the capture window. */
  emitClose(): Promise<void>;
  /** Last resort: the page's own window.close(). */
  closePage(): void;
}

export type CloseOutcome = "window" | "event" | "page";

/** Tries each way of closing in turn, moving on only when the previous one failed. */
export async function closeCapture(steps: CloseCaptureSteps): Promise<CloseOutcome> {
  try {
    await steps.closeWindow();
    return "window";
  } catch {
    // fall through to the host event
  }
  try {
    await steps.emitClose();
    return "event";
  } catch {
    // fall through to the page
  }
  steps.closePage();
  return "page";
}

export function isEscape(event: Pick<KeyboardEvent, "key" | "code" | "keyCode">): boolean {
  return event.key === "Escape" || event.code === "Escape" || event.keyCode === 27;
}

/** Window drags start on the capture surface itself, never on a field or a button. */
export function startsWindowDrag(event: { button: number; target: EventTarget | null }): boolean {
  if (event.button !== 0) return false;
  const target = event.target;
  if (!(target instanceof Element)) return false;
  return target.closest("input, textarea, button") === null;
}
