import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { useToast } from "../../app/toast";
import { invoke } from "../../bridge";
import { exportFileName, saveJsonExport } from "../../platform/exportFile";
import { useSetting } from "../../platform/preferences";
import { HYDRATION_LOG_KEY } from "../diagnostics/exportDiagnostics";
import { SettingRow, SettingsPage, SettingsSection } from "./ui";

interface HydrationRecord {
  at?: string;
  stage?: string;
  objects?: number;
  elapsedMs?: number;
  message?: string | null;
  workspaceId?: string;
  refreshRunId?: number;
}

function readLog(raw: string | null): HydrationRecord[] {
  try {
    const value: unknown = JSON.parse(raw ?? "[]");
    return Array.isArray(value) ? (value.filter((item) => item && typeof item === "object") as HydrationRecord[]) : [];
  } catch {
    return [];
  }
}

const TIERS = ["local", "folder", "cloud"] as const;
type Tier = (typeof TIERS)[number];

export function SyncSettings() {
  const { t, i18n } = useTranslation();
  const toast = useToast();
  const storedTier = useSetting("quorel:syncTier");
  const tier: Tier | null = (TIERS as readonly string[]).includes(storedTier ?? "") ? (storedTier as Tier) : null;
  const raw = useSetting(HYDRATION_LOG_KEY);
  const [records, setRecords] = useState(() => readLog(raw));

  useEffect(() => setRecords(readLog(raw)), [raw]);
  useEffect(() => {
    // The provider announces each step as it logs it.
    const onStep = (event: Event) => {
      const detail = (event as CustomEvent<HydrationRecord>).detail;
      if (detail) setRecords((list) => [...list, detail].slice(-100));
    };
    window.addEventListener("quorel:workspaceHydrationDebug", onStep);
    return () => window.removeEventListener("quorel:workspaceHydrationDebug", onStep);
  }, []);

  const [changing, setChanging] = useState(false);
  // The engine stores the tier and announces it; the catalog is loaded again for it (the
  // workspaces of the other tiers stay where they are).
  const changeTier = async (next: Tier) => {
    // Not disabled meanwhile: a disabled control would lose the keyboard's focus.
    if (next === tier || changing) return;
    setChanging(true);
    try {
      await invoke("setSyncTier", { tier: next });
    } catch (err) {
      toast.show(t("settings.sync.tierFailed", { message: err instanceof Error ? err.message : String(err) }), "error");
    } finally {
      setChanging(false);
    }
  };

  const text = () => JSON.stringify(records, null, 2);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text());
      toast.show(t("settings.sync.copied"), "success");
    } catch (err) {
      toast.show(t("settings.sync.copyFailed", { message: err instanceof Error ? err.message : String(err) }), "error");
    }
  };
  const exportLog = async () => {
    const fileName = exportFileName("quorel-workspace-hydration-log-", new Date());
    try {
      const result = await saveJsonExport(fileName, text());
      if (result.status === "saved") toast.show(t("settings.exportSaved", { name: result.path ?? fileName }), "success");
    } catch (err) {
      toast.show(t("settings.exportFailed", { message: err instanceof Error ? err.message : String(err) }), "error");
    }
  };
  const time = new Intl.DateTimeFormat(i18n.language, { hour: "2-digit", minute: "2-digit", second: "2-digit" });

  return (
    <SettingsPage title={t("settings.sections.sync")} testId="settings-sync">
      <SettingsSection>
        <SettingRow
          label={t("settings.sync.tier")}
          hint={tier ? t(`settings.sync.tierHints.${tier}`) : undefined}
          control={({ labelId, hintId }) => (
            <select
              aria-labelledby={labelId}
              aria-describedby={hintId}
              value={tier ?? ""}
              aria-busy={changing}
              onChange={(event) => void changeTier(event.target.value as Tier)}
              data-testid="settings-sync-tier"
              data-tier={tier ?? ""}
            >
              {tier ? null : <option value="">—</option>}
              {TIERS.map((value) => (
                <option key={value} value={value}>
                  {t(`settings.sync.tiers.${value}`)}
                </option>
              ))}
            </select>
          )}
        />
      </SettingsSection>
      <SettingsSection title={t("settings.sync.hydrationLog")}>
        <div className="section-toolbar">
          <span className="hint">{t("settings.sync.hydrationLogHint")}</span>
          <button type="button" onClick={() => void copy()} disabled={records.length === 0} data-testid="hydration-copy">
            {t("settings.sync.copy")}
          </button>
          <button type="button" onClick={() => void exportLog()} disabled={records.length === 0} data-testid="hydration-export">
            {t("settings.sync.export")}
          </button>
        </div>
        {records.length === 0 ? (
          <p className="empty" data-testid="hydration-empty">
            {t("settings.sync.hydrationEmpty")}
          </p>
        ) : (
          <table className="log-table" data-testid="hydration-log">
            <thead>
              <tr>
                <th scope="col">{t("settings.sync.columnTime")}</th>
                <th scope="col">{t("settings.sync.columnStage")}</th>
                <th scope="col">{t("settings.sync.columnObjects")}</th>
                <th scope="col">{t("settings.sync.columnElapsed")}</th>
              </tr>
            </thead>
            <tbody>
              {records
                .slice()
                .reverse()
                .map((record, index) => {
                  const at = record.at ? new Date(record.at) : null;
                  return (
                    <tr key={`${record.at ?? ""}-${index}`} data-testid="hydration-row">
                      <td>{at && !Number.isNaN(at.getTime()) ? time.format(at) : ""}</td>
                      <td>
                        <code>{record.stage ?? ""}</code>
                        {record.message && <span className="hint">{record.message}</span>}
                      </td>
                      <td>{record.objects ?? ""}</td>
                      <td>{typeof record.elapsedMs === "number" ? t("settings.sync.elapsedMs", { ms: Math.round(record.elapsedMs) }) : ""}</td>
                    </tr>
                  );
                })}
            </tbody>
          </table>
        )}
      </SettingsSection>
    </SettingsPage>
  );
}
