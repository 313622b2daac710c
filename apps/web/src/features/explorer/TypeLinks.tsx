// The sidebar's way into the explorers: one link per object type the workspace shows
// (built-in types it does not hide, then its own types), folded away by default.
import { useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { NavLink } from "react-router";
import { BUILTIN_TYPES } from "../../model/builtinTypes";
import { settingsStorage } from "../../platform/storage";
import { useWorkspaceMeta, useWorkspaceObjects } from "../workspace/WorkspaceProvider";
import "./type-links.css";

const OPEN_KEY = "quorel:ui:section:objectTypes";

export function explorerHref(type: string): string {
  return `/objects/${encodeURIComponent(type)}`;
}

// The explorer's code is fetched and run once a pointer or the keyboard reaches a link to it,
// so that the click that follows finds it there (the route would fetch it only on the click).
let preloaded = false;
function preloadExplorer(): void {
  if (preloaded) return;
  preloaded = true;
  import("./ExplorerScreen").catch(() => {
    // The route fetches it again (and reports a failure) when it is opened.
    preloaded = false;
  });
}

export function TypeLinks() {
  const { t } = useTranslation();
  const { activeWorkspace } = useWorkspaceMeta();
  const { objectTypes } = useWorkspaceObjects();
  const [open, setOpen] = useState(() => settingsStorage().getItem(OPEN_KEY) === "open");
  const hidden = useMemo(() => {
    const list = activeWorkspace?.settings?.hiddenObjectTypes;
    return new Set(Array.isArray(list) ? list.filter((x): x is string => typeof x === "string") : []);
  }, [activeWorkspace]);
  const entries = useMemo(
    () => [
      ...BUILTIN_TYPES.filter((b) => !hidden.has(b.type)).map((b) => ({ type: b.type, label: t(b.pluralKey as "objectTypes.pagePlural"), icon: b.icon })),
      ...objectTypes.map((o) => ({ type: `custom:${o.id}`, label: o.name, icon: o.icon })),
    ],
    [hidden, objectTypes, t],
  );
  const toggle = () => {
    settingsStorage().setItem(OPEN_KEY, open ? "collapsed" : "open");
    setOpen(!open);
  };
  return (
    <div className="sb-types" data-testid="sidebar-types">
      <button type="button" className="sb-types-toggle" aria-expanded={open} onClick={toggle} data-testid="sidebar-types-toggle">
        <span className={`sb-chevron${open ? " open" : ""}`} aria-hidden="true" />
        <span>{t("explorer.typesSection")}</span>
      </button>
      {open ? (
        <ul className="sb-types-list">
          {entries.map((e) => (
            <li key={e.type}>
              <NavLink to={explorerHref(e.type)} className="sb-types-link" title={e.label} onPointerEnter={preloadExplorer} onFocus={preloadExplorer} data-testid={`sidebar-type-${e.type}`}>
                <span className="sb-types-icon" aria-hidden="true">
                  {e.icon && !e.icon.includes(":") ? e.icon : "•"}
                </span>
                <span className="sb-types-label">{e.label}</span>
              </NavLink>
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}
