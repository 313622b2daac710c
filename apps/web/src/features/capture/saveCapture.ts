import type { ObjectView, OpenObjectPayload } from "../../bridge";
import { paragraphDoc, type Doc } from "../../model/document";

export const DEFAULT_CAPTURE_TYPE = "inbox-note";
/** How long the capture window stays after a save, so the user sees it landed. */
export const CLOSE_AFTER_SAVE_MS = 450;

export interface CapturePlan {
  objectType: "task" | "page" | "note";
  inbox: boolean;
}

/** What a capture type creates; anything unknown is captured like the default, into the inbox. */
export function capturePlan(type: string): CapturePlan {
  switch (type) {
    case "task":
    case "page":
    case "note":
      return { objectType: type, inbox: false };
    default:
      return { objectType: "note", inbox: true };
  }
}

export interface CaptureDeps {
  workspaceId(): string;
  createObject(args: { workspaceId: string; type: string; title: string }): Promise<ObjectView>;
  /** Marks an object as an inbox item (its boolean `inbox` property). */
  putInInbox(objectId: string): Promise<unknown>;
  saveContent(objectId: string, document: Doc): Promise<unknown>;
  /** Asks the host to open the object in the main window. */
  emitOpen(payload: OpenObjectPayload): Promise<void>;
  /** Opens the object in this page instead. */
  dispatchOpen(payload: OpenObjectPayload): void;
}

export interface CaptureResult {
  object: ObjectView;
  openedBy: "host" | "page";
}

export async function saveCapture(input: { type: string; title: string; body: string }, deps: CaptureDeps): Promise<CaptureResult> {
  const plan = capturePlan(input.type);
  // An empty title stays empty: screens show the placeholder in the reader's language.
  const title = input.title.trim();
  const object = await deps.createObject({ workspaceId: deps.workspaceId(), type: plan.objectType, title });
  if (plan.inbox) await deps.putInInbox(object.id);
  await deps.saveContent(object.id, paragraphDoc(input.body.trim()));
  const payload: OpenObjectPayload = {
    objectId: object.id,
    objectType: object.type,
    path: `/object/${object.id}`,
    title,
    mode: "full",
  };
  try {
    await deps.emitOpen(payload);
    return { object, openedBy: "host" };
  } catch {
    deps.dispatchOpen({ ...payload, mode: "auto" });
    return { object, openedBy: "page" };
  }
}
