import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { useParams } from "react-router";
import { invoke, type ObjectIdDetail, type ObjectView as ObjectRecord } from "../../bridge";
import { builtinType } from "../../model/builtinTypes";
import { blockTexts, isDoc } from "../../model/document";
import type { TranslationTable } from "../../i18n/en";

type TypeLabelKey = `objectTypes.${keyof TranslationTable["objectTypes"] & string}`;

type LoadState =
  | { status: "loading" }
  | { status: "ready"; object: ObjectRecord; blocks: string[] | null }
  | { status: "failed"; message: string };

async function loadObject(id: string): Promise<{ object: ObjectRecord; blocks: string[] | null }> {
  const [object, body] = await Promise.all([invoke("getObject", { id }), invoke("loadContent", { objectId: id })]);
  return { object, blocks: isDoc(body) ? blockTexts(body) : null };
}

/** Read-only view of one object: its title, type and the text of its body. */
export function ObjectView() {
  const { t } = useTranslation();
  const { id = "" } = useParams();
  const [state, setState] = useState<LoadState>({ status: "loading" });

  const load = useCallback(
    async (quiet: boolean) => {
      if (!quiet) setState({ status: "loading" });
      try {
        const loaded = await loadObject(id);
        setState({ status: "ready", ...loaded });
      } catch (err) {
        setState({ status: "failed", message: err instanceof Error ? err.message : String(err) });
      }
    },
    [id],
  );

  useEffect(() => {
    void load(false);
    // Re-read when this object changes elsewhere (another window, a sync, a restore).
    const onObjects = () => void load(true);
    const onContent = (event: Event) => {
      if ((event as CustomEvent<ObjectIdDetail | null>).detail?.objectId === id) void load(true);
    };
    window.addEventListener("quorel:objectsChanged", onObjects);
    window.addEventListener("quorel:contentChanged", onContent);
    window.addEventListener("quorel:remoteContentUpdated", onContent);
    return () => {
      window.removeEventListener("quorel:objectsChanged", onObjects);
      window.removeEventListener("quorel:contentChanged", onContent);
      window.removeEventListener("quorel:remoteContentUpdated", onContent);
    };
  }, [id, load]);

  if (state.status === "loading") {
    return (
      <section data-testid="object-view" aria-busy="true">
        <p data-testid="object-loading">{t("object.loading")}</p>
      </section>
    );
  }
  if (state.status === "failed") {
    return (
      <section data-testid="object-view">
        <p className="error" role="alert" data-testid="object-error">
          {t("object.loadFailed", { message: state.message })}
        </p>
      </section>
    );
  }

  const { object, blocks } = state;
  const known = builtinType(object.type);
  const nonEmpty = blocks?.filter((text) => text.trim() !== "") ?? [];
  return (
    <article data-testid="object-view" data-object-id={object.id} data-object-type={object.type}>
      <header className="view-header">
        <h1 data-testid="object-title">
          {object.icon ? <span className="object-icon">{object.icon} </span> : null}
          {object.title?.trim() ? object.title : t("object.untitled")}
        </h1>
      </header>
      <p className="hint" data-testid="object-type">
        {t("object.type")}: {known ? t(known.labelKey as TypeLabelKey) : object.type}
      </p>
      <div className="object-body" data-testid="object-body">
        {blocks === null ? (
          <p className="hint" data-testid="object-body-unavailable">
            {t("object.bodyUnavailable")}
          </p>
        ) : nonEmpty.length === 0 ? (
          <p className="hint" data-testid="object-body-empty">
            {t("object.emptyBody")}
          </p>
        ) : (
          blocks.map((text, index) => (
            <p key={index} data-testid="object-block">
              {text}
            </p>
          ))
        )}
      </div>
    </article>
  );
}
