// The explorer's list views: the table (rows drawn windowed, columns ordered, hidden,
// resized and dragged, a summary row), the gallery, the list with previews and the hierarchy.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type DragEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import type { ObjectView, PropertyView } from "../../bridge";
import type { Preview } from "./data";
import { FOLDER_DRAG_TYPE, SUMMARY_IDS, parentIds, type Column, type ListPreview, type Sort, type SummaryId, type TreeNode } from "./model";

export const ROW_HEIGHT = 36;
const OVERSCAN_ROWS = 10;
const ROW_BLOCK = 16;

/** The rows to draw for a scroll position: the visible ones and some on either side, starting
 * at a whole block of rows so that most scroll frames draw the same rows. Their number depends
 * on the height alone: rows are keyed by their place modulo that number, so a row scrolled out
 * is reused for the one scrolled in rather than removed and made again. */
export function drawnRange(top: number, height: number): { first: number; last: number } {
  const count = (Math.ceil((height / ROW_HEIGHT + 2 * OVERSCAN_ROWS) / ROW_BLOCK) + 1) * ROW_BLOCK;
  const first = Math.floor(Math.max(0, Math.floor(top / ROW_HEIGHT) - OVERSCAN_ROWS) / ROW_BLOCK) * ROW_BLOCK;
  return { first, last: first + count };
}
/** Pixels drawn on either side of the columns in view, so that a short sideways scroll draws nothing. */
const OVERSCAN_PX = 360;

/** The columns to draw (first and last index, inclusive) for a sideways scroll position: those
 * in view and those within `OVERSCAN_PX` of it. A table wider than its view draws its other
 * columns only when they come near, since every drawn row pays for every drawn cell. */
export function drawnColumns(left: number, width: number, widths: readonly number[]): { first: number; last: number } {
  if (widths.length === 0) return { first: 0, last: -1 };
  const from = left - OVERSCAN_PX;
  const to = left + width + OVERSCAN_PX;
  let first = -1;
  let last = -1;
  let x = 0;
  for (let i = 0; i < widths.length; i++) {
    const end = x + widths[i]!;
    if (end > from && x < to) {
      if (first === -1) first = i;
      last = i;
    }
    x = end;
  }
  // Scrolled past every column (the table shrank): the last one stays drawn.
  if (first === -1) return { first: widths.length - 1, last: widths.length - 1 };
  return { first, last };
}

/** The rows the table draws in its first frame: as many as the window's height can show. */
export function firstScreenRows(): number {
  return Math.ceil((typeof window === "undefined" ? 800 : window.innerHeight) / ROW_HEIGHT);
}

const DEFAULT_WIDTH = 180;
const TITLE_WIDTH = 320;
const MIN_WIDTH = 80;

export interface RowActions {
  open(o: ObjectView): void;
  askDelete(o: ObjectView): void;
  /** Ctrl/Cmd-click: the object joins or leaves the selection. */
  toggleSelect(id: string): void;
  dragStart(e: DragEvent, id: string): void;
}

export interface ShownColumn extends Column {
  shownLabel: string;
}

function TrashIcon() {
  return (
    <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
      <path d="M3 4h10M6.5 4V2.5h3V4M4.5 4l.6 9h5.8l.6-9" fill="none" stroke="currentColor" strokeWidth="1.3" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}

function titleOf(o: ObjectView, untitled: string): string {
  return o.title?.trim() ? o.title : untitled;
}

function iconOf(o: ObjectView, fallback: string): string {
  // Icons named "set:name" come from an icon set drawn elsewhere; here they show the type's glyph.
  return o.icon && !o.icon.includes(":") ? o.icon : fallback;
}

function useDateFormat(): (text: string) => string {
  const { i18n } = useTranslation();
  const fmt = useMemo(() => new Intl.DateTimeFormat(i18n.language, { dateStyle: "medium", timeStyle: "short" }), [i18n.language]);
  return useCallback(
    (text: string) => {
      const at = Date.parse(text);
      return Number.isNaN(at) ? text : fmt.format(at);
    },
    [fmt],
  );
}

// The label comes translated from the view: a row asking for it would look it up once per row drawn.
function DeleteButton({ o, actions, untitled, label }: { o: ObjectView; actions: RowActions; untitled: string; label: string }) {
  return (
    <button
      type="button"
      className="ghost ex-icon-button ex-delete"
      aria-label={`${label}: ${titleOf(o, untitled)}`}
      title={label}
      onClick={(e) => {
        e.stopPropagation();
        actions.askDelete(o);
      }}
      data-testid="explorer-delete"
    >
      <TrashIcon />
    </button>
  );
}

// ---- table ----

type RowProps = ReadonlyMap<string, PropertyView> | undefined;

interface TableProps {
  objects: readonly ObjectView[];
  columns: readonly ShownColumn[];
  /** Property rows by object. */
  props: ReadonlyMap<string, ReadonlyMap<string, PropertyView>>;
  /** A cell's text from the object and its own property rows. */
  cell(o: ObjectView, key: string, rows: RowProps): string;
  sort: Sort;
  onSort(key: string): void;
  onReorder(from: string, to: string): void;
  summaryVisible: boolean;
  summaries: Record<string, SummaryId>;
  summaryText(key: string, id: SummaryId): string;
  onSummary(key: string, id: SummaryId): void;
  selection: ReadonlySet<string>;
  actions: RowActions;
  typeIcon: string;
  onNearEnd(): void;
  footer?: ReactNode;
}

const TableRow = memo(function TableRow({
  o,
  index,
  columns,
  colFirst,
  colLast,
  rows,
  cell,
  selected,
  actions,
  typeIcon,
  untitled,
  deleteLabel,
  formatDate,
}: {
  o: ObjectView;
  index: number;
  columns: readonly ShownColumn[];
  /** The columns drawn: the rest are out of view sideways. */
  colFirst: number;
  colLast: number;
  rows: RowProps;
  cell(o: ObjectView, key: string, rows: RowProps): string;
  selected: boolean;
  actions: RowActions;
  typeIcon: string;
  untitled: string;
  deleteLabel: string;
  formatDate(text: string): string;
}) {
  const cells: ReactNode[] = [];
  for (let i = colFirst; i <= colLast && i < columns.length; i++) {
    const c = columns[i]!;
    // Placed in its own track, whichever columns before it are drawn.
    const place = { gridColumnStart: i + 1 };
    if (c.key === "title") {
      const title = titleOf(o, untitled);
      cells.push(
        <div key={c.key} className="ex-cell ex-title-cell" role="gridcell" aria-colindex={i + 1} style={place}>
          <span className="ex-glyph" aria-hidden="true">
            {iconOf(o, typeIcon)}
          </span>
          <button
            type="button"
            className="ex-title-link"
            title={title}
            onClick={(e) => {
              e.stopPropagation();
              actions.open(o);
            }}
          >
            <span className={o.title?.trim() ? "" : "ex-untitled"}>{title}</span>
          </button>
          <DeleteButton o={o} actions={actions} untitled={untitled} label={deleteLabel} />
        </div>,
      );
      continue;
    }
    const v = cell(o, c.key, rows);
    const shown = c.key === "updated_at" || c.key === "created_at" ? formatDate(v) : v === "true" ? "✓" : v === "false" ? "" : v;
    cells.push(
      <div key={c.key} className="ex-cell" role="gridcell" aria-colindex={i + 1} title={shown || undefined} style={place}>
        {shown}
      </div>,
    );
  }
  return (
    <div
      className={`ex-row${selected ? " selected" : ""}`}
      style={{ top: index * ROW_HEIGHT }}
      role="row"
      aria-rowindex={index + 2}
      aria-selected={selected}
      draggable
      onDragStart={(e) => actions.dragStart(e, o.id)}
      onClick={(e) => {
        if (e.ctrlKey || e.metaKey) actions.toggleSelect(o.id);
        else actions.open(o);
      }}
      data-testid="explorer-row"
      data-object-id={o.id}
    >
      {cells}
    </div>
  );
});

export function TableView(props: TableProps) {
  const { t } = useTranslation();
  const { objects, columns, cell, sort, actions } = props;
  const formatDate = useDateFormat();
  const scroller = useRef<HTMLDivElement>(null);
  // The rows drawn, in blocks: scrolling within a block renders nothing again.
  // The first frame draws the rows a window's height can show, the frame after it the rest.
  const [range, setRange] = useState(() => ({ first: 0, last: firstScreenRows() }));
  const [widths, setWidths] = useState<Record<string, number>>({});
  const [dragCol, setDragCol] = useState<string | null>(null);
  const untitled = t("explorer.untitled");
  const deleteLabel = t("explorer.delete");

  const columnWidths = useMemo(() => columns.map((c) => widths[c.key] ?? (c.key === "title" ? TITLE_WIDTH : DEFAULT_WIDTH)), [columns, widths]);
  // The columns drawn. The first frame takes the window's width as the view's (the table is no
  // wider), the first frame callback the view's own.
  const [cols, setCols] = useState(() => drawnColumns(0, typeof window === "undefined" ? 1280 : window.innerWidth, columnWidths));
  const colsRef = useRef(cols);
  const widthsRef = useRef(columnWidths);
  const sideways = useRef({ left: 0, width: typeof window === "undefined" ? 1280 : window.innerWidth });
  // Only a column that is missing, or many more drawn than needed, draws the rows again.
  const placeColumns = useCallback(() => {
    const { left, width } = sideways.current;
    const next = drawnColumns(left, width, widthsRef.current);
    const cur = colsRef.current;
    if (next.first < cur.first || next.last > cur.last || cur.last - cur.first > next.last - next.first + 4) {
      colsRef.current = next;
      setCols(next);
    }
  }, []);
  useLayoutEffect(() => {
    widthsRef.current = columnWidths;
    placeColumns();
  }, [columnWidths, placeColumns]);

  const onNearEnd = props.onNearEnd;
  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    let frame = 0;
    const place = () => {
      const next = drawnRange(el.scrollTop, el.clientHeight || 800);
      setRange((old) => (old.first === next.first && old.last === next.last ? old : next));
      sideways.current = { left: el.scrollLeft, width: el.clientWidth || sideways.current.width };
      placeColumns();
      if (el.scrollHeight - (el.scrollTop + el.clientHeight) <= 1600) onNearEnd();
    };
    // Read in a frame callback, after layout: reading sizes here would force a layout of the
    // screen before its first paint. (Committing the rows within the scroll event itself, with
    // flushSync, cost about twice the main thread's time per frame in traces.)
    const later = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(place);
    };
    later();
    el.addEventListener("scroll", later, { passive: true });
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(later);
    observer?.observe(el);
    return () => {
      cancelAnimationFrame(frame);
      el.removeEventListener("scroll", later);
      observer?.disconnect();
    };
  }, [onNearEnd, placeColumns]);

  // A short list already within reach of its end asks for more at once (measured after the
  // frame's layout rather than forcing one).
  useEffect(() => {
    const frame = requestAnimationFrame(() => {
      const el = scroller.current;
      if (el && el.scrollHeight - (el.scrollTop + el.clientHeight) <= 1600) onNearEnd();
    });
    return () => cancelAnimationFrame(frame);
  }, [objects.length, onNearEnd]);

  const template = columnWidths.map((w) => `${w}px`).join(" ");
  // A set width: the canvas never measures its rows to size itself, so a row drawn in lays out alone.
  const canvasWidth = columnWidths.reduce((a, b) => a + b, 0);
  const first = Math.min(range.first, objects.length);
  const last = Math.min(objects.length, range.last);
  // Rows already drawn keep their props while scrolling, so only rows coming into view render.
  const slots = range.last - range.first;
  // In the order of their keys, which scrolling does not change: React then moves no rows in
  // the document, only updates the reused ones (each is placed by its transform).
  const rows = useMemo(() => {
    const out: { o: ObjectView; index: number }[] = [];
    for (let i = first; i < last; i++) out.push({ o: objects[i]!, index: i });
    return out.sort((a, b) => (a.index % slots) - (b.index % slots));
  }, [objects, first, last, slots]);

  const startResize = (key: string, startX: number) => {
    const start = widths[key] ?? (key === "title" ? TITLE_WIDTH : DEFAULT_WIDTH);
    const move = (e: PointerEvent) => setWidths((w) => ({ ...w, [key]: Math.max(MIN_WIDTH, Math.round(start + e.clientX - startX)) }));
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  // The header stays as it is while rows scroll by.
  const head = useMemo(
    () => (
      <div className="ex-head" role="row" style={{ gridTemplateColumns: template }}>
        {columns.map((c) => (
          <div
            key={c.key}
            role="columnheader"
            className={`ex-th${dragCol && dragCol !== c.key ? " drop-target" : ""}`}
            aria-sort={sort.key === c.key ? (sort.dir === "asc" ? "ascending" : "descending") : "none"}
            draggable
            onDragStart={(e) => {
              e.dataTransfer.setData("text/x-quorel-column", c.key);
              e.dataTransfer.effectAllowed = "move";
              setDragCol(c.key);
            }}
            onDragEnd={() => setDragCol(null)}
            onDragOver={(e) => {
              if (dragCol) e.preventDefault();
            }}
            onDrop={(e) => {
              e.preventDefault();
              const from = e.dataTransfer.getData("text/x-quorel-column") || dragCol;
              setDragCol(null);
              if (from && from !== c.key) props.onReorder(from, c.key);
            }}
            data-testid="explorer-column"
            data-key={c.key}
          >
            <button type="button" className="ex-th-button" onClick={() => props.onSort(c.key)} title={c.shownLabel}>
              <span className="ex-th-label">{c.shownLabel}</span>
              {sort.key === c.key ? <span aria-hidden="true">{sort.dir === "asc" ? "↑" : "↓"}</span> : null}
            </button>
            <span
              className="ex-resize"
              role="separator"
              aria-orientation="vertical"
              aria-label={t("explorer.resizeColumn", { column: c.shownLabel })}
              onPointerDown={(e) => {
                e.preventDefault();
                e.stopPropagation();
                startResize(c.key, e.clientX);
              }}
              draggable={false}
              onDragStart={(e) => e.preventDefault()}
            />
          </div>
        ))}
      </div>
    ),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [columns, template, sort.key, sort.dir, dragCol, widths, props.onSort, props.onReorder, t],
  );

  return (
    <div className="ex-table" role="grid" aria-rowcount={objects.length + 1} aria-colcount={columns.length} data-testid="explorer-table" data-row-count={objects.length}>
      <div className="ex-table-scroll" ref={scroller} data-testid="explorer-table-scroll">
        {head}
        <div className="ex-canvas" style={{ height: objects.length * ROW_HEIGHT, width: canvasWidth, ["--ex-columns" as string]: template }}>
          {rows.map((r) => (
            <TableRow
              key={r.index % slots}
              o={r.o}
              index={r.index}
              columns={columns}
              colFirst={cols.first}
              colLast={cols.last}
              rows={props.props.get(r.o.id)}
              cell={cell}
              selected={props.selection.has(r.o.id)}
              actions={actions}
              typeIcon={props.typeIcon}
              untitled={untitled}
              deleteLabel={deleteLabel}
              formatDate={formatDate}
            />
          ))}
        </div>
        {props.summaryVisible ? (
          <div className="ex-summary" role="row" style={{ gridTemplateColumns: template }} data-testid="explorer-summary">
            {columns.map((c) => {
              const id = props.summaries[c.key] ?? "none";
              return (
                <div key={c.key} className="ex-summary-cell" role="gridcell">
                  <select
                    value={id}
                    aria-label={t("explorer.summaryFor", { column: c.shownLabel })}
                    onChange={(e) => props.onSummary(c.key, e.target.value as SummaryId)}
                    data-testid={`explorer-summary-${c.key}`}
                  >
                    {SUMMARY_IDS.map((s) => (
                      <option key={s} value={s}>
                        {t(`explorer.summaries.${s}`)}
                      </option>
                    ))}
                  </select>
                  {id !== "none" ? (
                    <span className="ex-summary-value" data-testid={`explorer-summary-value-${c.key}`}>
                      {props.summaryText(c.key, id)}
                    </span>
                  ) : null}
                </div>
              );
            })}
          </div>
        ) : null}
        {props.footer}
      </div>
    </div>
  );
}

// ---- gallery and list ----

function useNearEnd(onNearEnd: () => void, length: number) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = ref.current?.closest<HTMLElement>(".ex-scroll");
    if (!el) return;
    const check = () => {
      if (el.scrollHeight - (el.scrollTop + el.clientHeight) <= 1600) onNearEnd();
    };
    check();
    el.addEventListener("scroll", check, { passive: true });
    return () => el.removeEventListener("scroll", check);
  }, [onNearEnd, length]);
  return ref;
}

interface CardsProps {
  objects: readonly ObjectView[];
  previews: ReadonlyMap<string, Preview>;
  selection: ReadonlySet<string>;
  actions: RowActions;
  typeIcon: string;
  onNearEnd(): void;
}

export function GalleryView({ objects, previews, selection, actions, typeIcon, onNearEnd }: CardsProps) {
  const { t } = useTranslation();
  const formatDate = useDateFormat();
  const ref = useNearEnd(onNearEnd, objects.length);
  const untitled = t("explorer.untitled");
  const deleteLabel = t("explorer.delete");
  return (
    <div className="ex-gallery" ref={ref} data-testid="explorer-gallery">
      {objects.map((o) => {
        const image = previews.get(o.id)?.image ?? o.cover ?? null;
        return (
          <div
            key={o.id}
            className={`ex-card${selection.has(o.id) ? " selected" : ""}`}
            draggable
            onDragStart={(e) => actions.dragStart(e, o.id)}
            onClick={(e) => (e.ctrlKey || e.metaKey ? actions.toggleSelect(o.id) : actions.open(o))}
            data-testid="explorer-card"
            data-object-id={o.id}
          >
            <div className="ex-card-media">
              {image ? <img src={image} alt="" loading="lazy" draggable={false} /> : <span className="ex-card-glyph" aria-hidden="true">{iconOf(o, typeIcon)}</span>}
            </div>
            <div className="ex-card-body">
              <button type="button" className="ex-title-link" title={titleOf(o, untitled)} onClick={(e) => {
                  e.stopPropagation();
                  actions.open(o);
                }}>
                <span className={o.title?.trim() ? "" : "ex-untitled"}>{titleOf(o, untitled)}</span>
              </button>
              <span className="hint">{formatDate(o.updated_at)}</span>
            </div>
            <DeleteButton o={o} actions={actions} untitled={untitled} label={deleteLabel} />
          </div>
        );
      })}
    </div>
  );
}

export function ListView({ objects, previews, selection, actions, typeIcon, onNearEnd, preview }: CardsProps & { preview: ListPreview }) {
  const { t } = useTranslation();
  const formatDate = useDateFormat();
  const ref = useNearEnd(onNearEnd, objects.length);
  const untitled = t("explorer.untitled");
  const deleteLabel = t("explorer.delete");
  return (
    <div className="ex-list" ref={ref} data-testid="explorer-list">
      {objects.map((o) => {
        const p = previews.get(o.id);
        return (
          <div
            key={o.id}
            className={`ex-list-row${selection.has(o.id) ? " selected" : ""}`}
            draggable
            onDragStart={(e) => actions.dragStart(e, o.id)}
            onClick={(e) => (e.ctrlKey || e.metaKey ? actions.toggleSelect(o.id) : actions.open(o))}
            data-testid="explorer-list-row"
            data-object-id={o.id}
          >
            {preview.showImage ? (
              <div className="ex-list-thumb">{p?.image ? <img src={p.image} alt="" loading="lazy" draggable={false} /> : <span aria-hidden="true">{iconOf(o, typeIcon)}</span>}</div>
            ) : (
              <span className="ex-glyph" aria-hidden="true">
                {iconOf(o, typeIcon)}
              </span>
            )}
            <div className="ex-list-main">
              <button type="button" className="ex-title-link" title={titleOf(o, untitled)} onClick={(e) => {
                  e.stopPropagation();
                  actions.open(o);
                }}>
                <span className={o.title?.trim() ? "" : "ex-untitled"}>{titleOf(o, untitled)}</span>
              </button>
              {preview.lines > 0 && p?.text ? (
                <p className="ex-preview" style={{ WebkitLineClamp: preview.lines }} data-testid="explorer-preview">
                  {p.text}
                </p>
              ) : null}
            </div>
            <span className="hint ex-list-date">{formatDate(o.updated_at)}</span>
            <DeleteButton o={o} actions={actions} untitled={untitled} label={deleteLabel} />
          </div>
        );
      })}
    </div>
  );
}

// ---- hierarchy ----

export function HierarchyView({ roots, actions, typeIcon }: { roots: readonly TreeNode[]; actions: RowActions; typeIcon: string }) {
  const { t } = useTranslation();
  const untitled = t("explorer.untitled");
  const deleteLabel = t("explorer.delete");
  const all = useMemo(() => parentIds(roots), [roots]);
  // Every node with children starts expanded: only the collapsed ones are remembered.
  const [collapsed, setCollapsed] = useState<Set<string>>(new Set());
  const toggle = (id: string) =>
    setCollapsed((s) => {
      const next = new Set(s);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  const draw = (node: TreeNode, depth: number): ReactNode => {
    const o = node.object;
    const open = !collapsed.has(o.id);
    return (
      <li key={o.id} role="treeitem" aria-expanded={node.children.length ? open : undefined} data-testid="explorer-tree-node" data-object-id={o.id}>
        <div className={`ex-tree-row${node.ancestor ? " ancestor" : ""}`} style={{ paddingLeft: 8 + depth * 18 }} draggable={!node.ancestor} onDragStart={(e) => actions.dragStart(e, o.id)}>
          {node.children.length ? (
            <button type="button" className="ghost ex-twisty" aria-label={open ? t("explorer.collapse") : t("explorer.expand")} onClick={() => toggle(o.id)}>
              <span className={`ex-chevron${open ? " open" : ""}`} aria-hidden="true" />
            </button>
          ) : (
            <span className="ex-twisty leaf" aria-hidden="true" />
          )}
          <span className="ex-glyph" aria-hidden="true">
            {iconOf(o, typeIcon)}
          </span>
          <button type="button" className="ex-title-link" title={titleOf(o, untitled)} onClick={() => actions.open(o)}>
            <span className={o.title?.trim() ? "" : "ex-untitled"}>{titleOf(o, untitled)}</span>
          </button>
          {!node.ancestor ? <DeleteButton o={o} actions={actions} untitled={untitled} label={deleteLabel} /> : null}
        </div>
        {node.children.length && open ? <ul role="group">{node.children.map((c) => draw(c, depth + 1))}</ul> : null}
      </li>
    );
  };
  return (
    <div className="ex-hierarchy" data-testid="explorer-hierarchy">
      {all.length > 0 ? (
        <div className="ex-tree-tools">
          <button type="button" className="ghost" onClick={() => setCollapsed(new Set(all))} data-testid="explorer-collapse-all">
            {t("explorer.collapseAll")}
          </button>
          <button type="button" className="ghost" onClick={() => setCollapsed(new Set())} data-testid="explorer-expand-all">
            {t("explorer.expandAll")}
          </button>
        </div>
      ) : null}
      <ul className="ex-tree" role="tree">
        {roots.map((r) => draw(r, 0))}
      </ul>
    </div>
  );
}

export function writeObjectDrag(e: DragEvent, ids: string[], title: string): void {
  e.dataTransfer.setData(FOLDER_DRAG_TYPE, JSON.stringify(ids));
  e.dataTransfer.setData("text/plain", title);
  e.dataTransfer.effectAllowed = "move";
}
