// The version history panel of the object page: the timeline with each version's change
// against the one before, comparison of any two, and the time machine with its preview.
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke, type ContentHistoryEntry } from "../../bridge";
import { hasChanges, inTimeOrder, shownParts, textProjection, versionDifference, type VersionDifference } from "./diff";
import { ageOf, authorOf, canExpand, chooseForCompare, knownChangeType, PREVIEW_LENGTH, savedTime, type CompareChoice } from "./timeline";
import "./history.css";

type Mode = "timeline" | "compare" | "machine";

function Difference({ diff }: { diff: VersionDifference }) {
  const { t } = useTranslation();
  if (!hasChanges(diff)) return <p className="hint history-nochange">{t("history.noChanges")}</p>;
  return (
    <div className="history-diff" data-testid="history-diff">
      {diff.titleChanged ? (
        <p className="history-diff-line">
          {t("history.titleLine")}
          <del>{diff.titleChanged.from}</del> <ins>{diff.titleChanged.to}</ins>
        </p>
      ) : null}
      {diff.propertiesChanged.length > 0 ? (
        <p className="history-diff-line">
          {t("history.propertiesLine")}
          {diff.propertiesChanged.join(", ")}
        </p>
      ) : null}
      <div className="history-diff-text">
        {shownParts(diff.textChanges).map((part, i) =>
          part.kind === "unchanged" ? (
            <div key={i} className="diff-unchanged">
              {part.abridged ? (
                <>
                  <div>{part.lines[0]}</div>
                  <div className="diff-gap">···</div>
                  <div>{part.lines[1]}</div>
                </>
              ) : (
                part.lines.map((line, j) => <div key={j}>{line}</div>)
              )}
            </div>
          ) : (
            <div key={i} className={part.kind === "added" ? "diff-added" : "diff-removed"} data-testid={part.kind === "added" ? "diff-added" : "diff-removed"}>
              {(part.kind === "added" ? "+ " : "- ") + part.text.replace(/\n$/, "")}
            </div>
          ),
        )}
      </div>
    </div>
  );
}

function initials(name: string): string {
  const parts = name.trim().split(/[\s@._-]+/).filter(Boolean);
  return ((parts[0]?.[0] ?? "?") + (parts[1]?.[0] ?? "")).toUpperCase();
}

export function HistoryPanel(props: {
  objectId: string;
  readOnly: boolean;
  currentUserId: string | null;
  onRestore: (entry: ContentHistoryEntry) => Promise<void>;
  onClose: () => void;
}) {
  const { t, i18n } = useTranslation();
  const locale = i18n.language;
  const [entries, setEntries] = useState<ContentHistoryEntry[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [mode, setMode] = useState<Mode>("timeline");
  const [expanded, setExpanded] = useState<string | null>(null);
  const [choice, setChoice] = useState<CompareChoice>({ a: null, b: null });
  const [slider, setSlider] = useState(0);
  const [restoring, setRestoring] = useState(false);
  const [restoreError, setRestoreError] = useState<string | null>(null);
  const diffs = useRef(new Map<string, VersionDifference>());
  const panel = useRef<HTMLElement | null>(null);
  const { onClose } = props;

  useEffect(() => {
    let alive = true;
    invoke("listContentHistory", { objectId: props.objectId }).then(
      (list) => alive && setEntries(list),
      (err: unknown) => alive && setLoadError(err instanceof Error ? err.message : String(err)),
    );
    return () => {
      alive = false;
    };
  }, [props.objectId]);

  // A click anywhere outside the panel closes it (not while a restore is on its way).
  useEffect(() => {
    const onDown = (e: MouseEvent) => {
      if (restoring || !panel.current || panel.current.contains(e.target as Node)) return;
      onClose();
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [onClose, restoring]);

  const count = entries?.length ?? 0;
  useEffect(() => setSlider(Math.max(0, count - 1)), [count]);

  const differenceOf = (older: ContentHistoryEntry, newer: ContentHistoryEntry): VersionDifference => {
    const key = `${older.id}>${newer.id}`;
    let d = diffs.current.get(key);
    if (!d) {
      d = versionDifference(older, newer);
      diffs.current.set(key, d);
    }
    return d;
  };

  const restore = async (entry: ContentHistoryEntry) => {
    if (!window.confirm(t("history.restoreConfirm", { date: savedTime(entry.saved_at, locale) }))) return;
    setRestoring(true);
    setRestoreError(null);
    try {
      await props.onRestore(entry);
      onClose();
    } catch (err) {
      setRestoreError(t("history.restoreFailed", { message: err instanceof Error ? err.message : String(err) }));
    } finally {
      setRestoring(false);
    }
  };

  const switchMode = (next: Mode) => {
    setMode((m) => (m === next ? "timeline" : next));
    setChoice({ a: null, b: null });
    setExpanded(null);
  };

  const byId = useMemo(() => new Map((entries ?? []).map((e) => [e.id, e])), [entries]);
  const chosenA = choice.a ? byId.get(choice.a) ?? null : null;
  const chosenB = choice.b ? byId.get(choice.b) ?? null : null;
  // Oldest on the left, newest on the right; the list itself is newest first.
  const machineEntry = entries && count > 0 ? entries[count - 1 - slider] ?? null : null;
  const machineText = machineEntry ? textProjection(machineEntry.content) : "";

  const badge = (type: string) => {
    const known = knownChangeType(type);
    return known ? t(`history.changeTypes.${known}`) : type;
  };
  const age = (iso: string) => {
    const a = ageOf(iso, Date.now(), locale);
    switch (a.kind) {
      case "now":
        return t("history.justNow");
      case "minutes":
        return t("history.minutes", { count: a.count });
      case "hours":
        return t("history.hours", { count: a.count });
      case "days":
        return t("history.days", { count: a.count });
      default:
        return a.text;
    }
  };

  return (
    <aside ref={panel} className="history-panel" aria-label={t("history.title")} data-testid="history-panel" onKeyDown={(e) => e.key === "Escape" && !restoring && onClose()}>
      <header className="history-head">
        <h2>{t("history.title")}</h2>
        <button type="button" className="icon-button" aria-label={t("history.close")} title={t("history.close")} onClick={onClose} data-testid="history-close">
          ×
        </button>
      </header>
      {entries && count > 0 ? (
        <div className="history-modes" role="group" aria-label={t("history.modes")}>
          <button type="button" className="button button-quiet" aria-pressed={mode === "compare"} onClick={() => switchMode("compare")} data-testid="history-compare">
            {t("history.compare")}
          </button>
          <button type="button" className="button button-quiet" aria-pressed={mode === "machine"} onClick={() => switchMode("machine")} data-testid="history-machine">
            {t("history.timeMachine")}
          </button>
        </div>
      ) : null}
      {restoreError ? (
        <p className="error" role="alert">
          {restoreError}
        </p>
      ) : null}
      {loadError ? (
        <p className="error" role="alert">
          {t("history.loadFailed", { message: loadError })}
        </p>
      ) : entries === null ? (
        <p className="hint">{t("history.loading")}</p>
      ) : count === 0 ? (
        <p className="hint history-empty" data-testid="history-empty">
          {t("history.empty")}
        </p>
      ) : mode === "machine" ? (
        <div className="history-machine" data-testid="history-machine-view">
          <p className="hint">{t("history.timeMachineHint")}</p>
          <p className="hint">{t("history.reaches", { oldest: savedTime(entries[count - 1]!.saved_at, locale), newest: savedTime(entries[0]!.saved_at, locale) })}</p>
          <input
            type="range"
            min={0}
            max={count - 1}
            value={slider}
            aria-label={t("history.slider")}
            aria-valuetext={machineEntry ? savedTime(machineEntry.saved_at, locale) : undefined}
            onChange={(e) => setSlider(Number(e.target.value))}
            data-testid="history-slider"
          />
          {machineEntry ? (
            <div className="history-preview">
              <div className="history-preview-head">
                <strong>{t("history.preview")}</strong>
                <span className="hint">{savedTime(machineEntry.saved_at, locale)}</span>
              </div>
              {machineText ? (
                <pre className="history-preview-text" data-testid="history-preview">
                  {machineText.slice(0, PREVIEW_LENGTH)}
                </pre>
              ) : (
                <p className="hint">{t("history.noPreview")}</p>
              )}
              {!props.readOnly ? (
                <button type="button" className="button primary" disabled={restoring} onClick={() => void restore(machineEntry)} data-testid="history-restore-preview">
                  {t("history.restorePreview")}
                </button>
              ) : null}
            </div>
          ) : null}
        </div>
      ) : (
        <>
          {mode === "compare" ? (
            <div className="history-compare-head" data-testid="history-compare-head">
              <p>{choice.a === null ? t("history.compareFirst") : choice.b === null ? t("history.compareSecond") : t("history.comparing")}</p>
              <p className="hint">
                {"A: "}
                {chosenA ? savedTime(chosenA.saved_at, locale) : t("history.unset")}
                {"  ·  B: "}
                {chosenB ? savedTime(chosenB.saved_at, locale) : t("history.unset")}
              </p>
              {choice.a !== null ? (
                <button type="button" className="button button-quiet" onClick={() => setChoice({ a: null, b: null })}>
                  {t("history.reset")}
                </button>
              ) : null}
            </div>
          ) : null}
          {mode === "compare" && chosenA && chosenB ? (
            <section className="history-comparison" data-testid="history-comparison">
              <div className="history-preview-head">
                <strong>{t("history.comparison")}</strong>
                <button type="button" className="button button-quiet" onClick={() => setChoice({ a: null, b: null })}>
                  {t("history.reset")}
                </button>
              </div>
              <Difference diff={differenceOf(...inTimeOrder(chosenA, chosenB))} />
            </section>
          ) : null}
          <ol className="history-list" data-testid="history-list">
            {entries.map((entry, index) => {
              const author = authorOf(entry, props.currentUserId) ?? t("history.you");
              const open = mode === "timeline" && expanded === entry.id;
              const expandable = canExpand(index, count);
              const mark = choice.a === entry.id ? "A" : choice.b === entry.id ? "B" : null;
              const onPick = () => {
                if (mode === "compare") setChoice((c) => chooseForCompare(c, entry.id));
                else if (expandable) setExpanded((x) => (x === entry.id ? null : entry.id));
              };
              return (
                <li key={entry.id} className={`history-entry${open ? " open" : ""}${mark ? " chosen" : ""}`} data-testid="history-entry" data-change-type={entry.change_type}>
                  <div className="history-entry-row">
                    <button
                      type="button"
                      className="history-entry-main"
                      aria-expanded={mode === "timeline" && expandable ? open : undefined}
                      aria-disabled={mode === "timeline" && !expandable ? true : undefined}
                      aria-label={mode === "timeline" && expandable ? `${t("history.showChanges")}: ${savedTime(entry.saved_at, locale)}` : undefined}
                      onClick={onPick}
                      data-testid="history-entry-toggle"
                    >
                      <span className="history-avatar" aria-hidden="true">
                        {initials(author)}
                      </span>
                      <span className="history-entry-text">
                        <span className="history-author">{author}</span>
                        <span className="history-time hint">
                          {savedTime(entry.saved_at, locale)} · {age(entry.saved_at)}
                        </span>
                      </span>
                      <span className={`history-badge history-badge-${knownChangeType(entry.change_type) ?? "other"}`}>{badge(entry.change_type)}</span>
                      {mark ? (
                        <span className="history-mark" data-testid={`history-mark-${mark}`}>
                          {mark === "A" ? t("history.chosenA") : t("history.chosenB")}
                        </span>
                      ) : null}
                    </button>
                    {!props.readOnly ? (
                      <button type="button" className="button button-quiet" disabled={restoring} onClick={() => void restore(entry)} data-testid="history-restore">
                        {t("history.restore")}
                      </button>
                    ) : null}
                  </div>
                  {open ? <Difference diff={differenceOf(entries[index + 1]!, entry)} /> : null}
                </li>
              );
            })}
          </ol>
        </>
      )}
    </aside>
  );
}
