// When the object page writes the body it edits: 500 ms after the last change, the hashtag
// merge 1,500 ms after it, a history entry once the editing rests for 30 s, and all of it at
// once when the page is left. Kept apart from the screen so the timing has one home.
import type { Doc } from "../../model/document";

export const BODY_SAVE_DELAY_MS = 500;
export const HASHTAG_DELAY_MS = 1_500;
export const HISTORY_DELAY_MS = 30_000;

/** A change of one object's body, turned into its stored form when read. */
export interface PendingBody {
  objectId: string;
  /** `tagged`: the blocks that may hold hashtags, all the merge needs to see. */
  read: () => { doc: Doc; text: string; tagged?: Doc };
}

export interface BodyWrites {
  /** `saveContent`: false when the engine refused it. */
  save(objectId: string, body: { doc: Doc; text: string }, options: { skipHistory: boolean; skipObjectTouch?: boolean }): Promise<boolean>;
  mergeHashtags(objectId: string, doc: Doc): Promise<unknown>;
  /** The text of the body just sent, so a read-back of it is known as ours. */
  sent(objectId: string, text: string): void;
  refused(objectId: string): void;
  failed(what: string, err: unknown): void;
}

export class BodySaver {
  private pending: PendingBody | null = null;
  // The last change whose tags and version are still owed.
  private tagsOwed: PendingBody | null = null;
  private historyOwed: PendingBody | null = null;
  private saveTimer: ReturnType<typeof setTimeout> | undefined;
  private tagsTimer: ReturnType<typeof setTimeout> | undefined;
  private historyTimer: ReturnType<typeof setTimeout> | undefined;
  // Saves sent whose "contentChanged" has not come back yet, per object.
  private echoes = new Map<string, number>();
  private inFlight = 0;

  constructor(private readonly writes: BodyWrites) {}

  /** A change: what was pending for another object is saved first. */
  change(next: PendingBody) {
    const before = this.pending ?? this.historyOwed ?? this.tagsOwed;
    if (before && before.objectId !== next.objectId) this.leave();
    this.pending = next;
    this.tagsOwed = next;
    this.historyOwed = next;
    clearTimeout(this.saveTimer);
    clearTimeout(this.tagsTimer);
    clearTimeout(this.historyTimer);
    this.saveTimer = setTimeout(() => void this.flush(), BODY_SAVE_DELAY_MS);
    this.tagsTimer = setTimeout(() => this.mergeTags(), HASHTAG_DELAY_MS);
    this.historyTimer = setTimeout(() => this.writeVersion(), HISTORY_DELAY_MS);
  }

  hasPending(): boolean {
    return this.pending !== null;
  }

  /** Whether a save is on its way: a body read now may be any of ours. */
  busy(): boolean {
    return this.pending !== null || this.inFlight > 0;
  }

  /** The pending body, saved now (no version yet); resolves once it is written. */
  async flush(): Promise<void> {
    clearTimeout(this.saveTimer);
    const pending = this.pending;
    this.pending = null;
    if (pending) await this.send(pending, { skipHistory: true });
  }

  /** The page is left: the body, its tags and its version are written now. */
  leave() {
    clearTimeout(this.saveTimer);
    const pending = this.pending;
    this.pending = null;
    if (pending) {
      const withVersion = this.historyOwed === pending;
      if (withVersion) this.historyOwed = null;
      void this.send(pending, { skipHistory: !withVersion });
    }
    this.writeVersion();
    this.mergeTags();
  }

  /** Drops what is pending or owed (the object is being deleted, or a version restored). */
  drop() {
    clearTimeout(this.saveTimer);
    clearTimeout(this.tagsTimer);
    clearTimeout(this.historyTimer);
    this.pending = null;
    this.tagsOwed = null;
    this.historyOwed = null;
  }

  /** A body written from the page outside the editor's changes (a restored version). */
  write(objectId: string, doc: Doc, text: string, options: { skipHistory: boolean }) {
    return this.send({ objectId, read: () => ({ doc, text }) }, options);
  }

  /** A "contentChanged" of `objectId`: true when it is the echo of a save of ours. */
  takeEcho(objectId: string): boolean {
    const n = this.echoes.get(objectId) ?? 0;
    if (n === 0) return false;
    if (n === 1) this.echoes.delete(objectId);
    else this.echoes.set(objectId, n - 1);
    return true;
  }

  private mergeTags() {
    clearTimeout(this.tagsTimer);
    const owed = this.tagsOwed;
    this.tagsOwed = null;
    if (!owed) return;
    const { doc, tagged } = owed.read();
    // Tags are only ever added: a body without any has nothing to merge.
    if (tagged && tagged.content.length === 0) return;
    this.writes.mergeHashtags(owed.objectId, tagged ?? doc).catch((err: unknown) => this.writes.failed("merging the hashtags", err));
  }

  // The version of a resting body: the body is written once more, with its history entry.
  private writeVersion() {
    clearTimeout(this.historyTimer);
    const owed = this.historyOwed;
    this.historyOwed = null;
    if (!owed) return;
    if (this.pending === owed) {
      this.pending = null;
      clearTimeout(this.saveTimer);
      void this.send(owed, { skipHistory: false });
    } else {
      void this.send(owed, { skipHistory: false, skipObjectTouch: true });
    }
  }

  private async send(body: PendingBody, options: { skipHistory: boolean; skipObjectTouch?: boolean }): Promise<boolean> {
    const read = body.read();
    this.writes.sent(body.objectId, read.text);
    this.echoes.set(body.objectId, (this.echoes.get(body.objectId) ?? 0) + 1);
    this.inFlight += 1;
    let saved = false;
    try {
      saved = await this.writes.save(body.objectId, read, options);
      if (!saved) this.writes.refused(body.objectId);
    } catch (err) {
      this.writes.failed("saving the body", err);
    } finally {
      this.inFlight -= 1;
      // Nothing was written, so no echo comes.
      if (!saved) this.takeEcho(body.objectId);
    }
    return saved;
  }
}
