// The map of places: one marker per object with a location, nearby markers clustered at
// the current zoom. Markers are drawn by the page itself, so the map works on its plain
// background when the tile server cannot be reached (offline, or no server set).
import L from "leaflet";
import "leaflet/dist/leaflet.css";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { ObjectView } from "../../bridge";
import { clusterPoints, type Place } from "./model";

const CLUSTER_CELL_PX = 48;

function escapeText(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

export default function MapView({ places, tileUrl, onOpen, untitled }: { places: readonly Place[]; tileUrl: string; onOpen(o: ObjectView): void; untitled: string }) {
  const { t } = useTranslation();
  const host = useRef<HTMLDivElement>(null);
  const map = useRef<L.Map | null>(null);
  const layer = useRef<L.LayerGroup | null>(null);
  const [tilesFailed, setTilesFailed] = useState(!tileUrl);
  const openRef = useRef(onOpen);
  openRef.current = onOpen;

  useEffect(() => {
    if (!host.current) return;
    const m = L.map(host.current, { zoomControl: true, attributionControl: false, worldCopyJump: true }).setView([20, 0], 2);
    map.current = m;
    fitted.current = false;
    layer.current = L.layerGroup().addTo(m);
    m.on("zoomend", () => {
      if (host.current) host.current.dataset.zoom = String(m.getZoom());
    });
    // The map is created before its box has its final size (it sits in a flex column).
    const observer =
      typeof ResizeObserver === "undefined"
        ? null
        : new ResizeObserver(() => {
            m.invalidateSize({ animate: false });
            fitOnce.current();
          });
    observer?.observe(host.current);
    return () => {
      observer?.disconnect();
      m.remove();
      map.current = null;
      layer.current = null;
    };
  }, []);

  useEffect(() => {
    const m = map.current;
    if (!m || !tileUrl) {
      setTilesFailed(true);
      return;
    }
    setTilesFailed(false);
    let failures = 0;
    const tiles = L.tileLayer(tileUrl, { maxZoom: 19 });
    tiles.on("tileerror", () => {
      failures += 1;
      if (failures >= 1) setTilesFailed(true);
    });
    tiles.on("tileload", () => setTilesFailed(false));
    tiles.addTo(m);
    return () => {
      tiles.remove();
    };
  }, [tileUrl]);

  // Fit the places once they are known and the map has a size, then leave the view to the user.
  const fitted = useRef(false);
  const placesRef = useRef(places);
  placesRef.current = places;
  const fitOnce = useRef(() => {
    const m = map.current;
    const list = placesRef.current;
    if (!m || fitted.current || list.length === 0) return;
    m.invalidateSize({ animate: false });
    const size = m.getSize();
    if (size.x === 0 || size.y === 0) return;
    fitted.current = true;
    const bounds = L.latLngBounds(list.map((p) => [p.at.lat, p.at.lng] as [number, number]));
    m.fitBounds(bounds.pad(0.2), { maxZoom: 12, animate: false });
  });
  useEffect(() => fitOnce.current(), [places]);

  useEffect(() => {
    const m = map.current;
    const group = layer.current;
    if (!m || !group) return;
    const draw = () => {
      group.clearLayers();
      const points = places.map((p) => {
        const pt = m.project([p.at.lat, p.at.lng], m.getZoom());
        return { x: pt.x, y: pt.y, item: p };
      });
      for (const cluster of clusterPoints(points, CLUSTER_CELL_PX)) {
        const latlng = m.unproject([cluster.x, cluster.y], m.getZoom());
        if (cluster.items.length === 1) {
          const place = cluster.items[0]!;
          const title = place.object.title?.trim() || untitled;
          const marker = L.marker(latlng, {
            icon: L.divIcon({ className: "ex-marker", html: `<span class="ex-marker-pin"></span><span class="ex-marker-label">${escapeText(title)}</span>`, iconSize: [14, 14], iconAnchor: [7, 7] }),
            title,
            keyboard: true,
          });
          marker.on("click", () => openRef.current(place.object));
          marker.on("add", () => {
            const el = marker.getElement();
            if (el) {
              el.dataset.testid = "explorer-marker";
              el.dataset.objectId = place.object.id;
            }
          });
          group.addLayer(marker);
        } else {
          const count = cluster.items.length;
          const marker = L.marker(latlng, {
            icon: L.divIcon({ className: "ex-cluster", html: `<span>${count}</span>`, iconSize: [36, 36] }),
            title: t("explorer.cluster", { count }),
            keyboard: true,
          });
          marker.on("click", () => {
            const bounds = L.latLngBounds(cluster.items.map((p) => [p.at.lat, p.at.lng] as [number, number]));
            m.fitBounds(bounds.pad(0.5), { maxZoom: Math.min(m.getMaxZoom() || 18, m.getZoom() + 3) });
          });
          marker.on("add", () => {
            const el = marker.getElement();
            if (el) {
              el.dataset.testid = "explorer-cluster";
              el.dataset.count = String(count);
            }
          });
          group.addLayer(marker);
        }
      }
    };
    draw();
    m.on("zoomend", draw);
    return () => {
      m.off("zoomend", draw);
    };
  }, [places, t, untitled]);

  return (
    <div className="ex-map-wrap">
      <div ref={host} className={`ex-map${tilesFailed ? " no-tiles" : ""}`} data-testid="explorer-map" data-places={places.length} />
      {tilesFailed ? (
        <p className="ex-map-note hint" data-testid="explorer-map-offline">
          {t("explorer.tilesOffline")}
        </p>
      ) : null}
    </div>
  );
}
