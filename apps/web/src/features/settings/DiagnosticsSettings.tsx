import { useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke, isDesktopHost, type DesktopNativeLogs } from "../../bridge";
import { webkitHandler } from "../../bridge/webkit";
import { useToast } from "../../app/toast";
import { readSetting } from "../../platform/storage";
import { saveJsonExport } from "../../platform/exportFile";
import { DiagnosticsView } from "../diagnostics/DiagnosticsView";
import { buildDiagnosticsExport } from "../diagnostics/exportDiagnostics";

let lastNativeLogs: DesktopNativeLogs | null = null;

export function DiagnosticsSettings() {
  const { t } = useTranslation();
  const toast = useToast();
  const [busy, setBusy] = useState(false);

  const exportDiagnostics = async () => {
    setBusy(true);
    try {
      const { fileName, text } = await buildDiagnosticsExport({
        now: () => new Date(),
        setting: readSetting,
        runtimeInfo: () => invoke("host_get_desktop_runtime_info"),
        nativeLogs: async () => (lastNativeLogs = await invoke("host_get_desktop_native_logs")),
        lastNativeLogs,
        secureStoreSupported: () => invoke("host_secure_store_supported"),
        syncQueue: (workspaceId) => invoke("listSyncQueue", { workspaceId }),
        mode: webkitHandler() ? "desktop" : "browser",
        language: navigator.language,
        userAgent: navigator.userAgent,
      });
      const result = await saveJsonExport(fileName, text);
      if (result.status === "saved") toast.show(t("settings.diagnostics.exported", { name: result.path ?? fileName }), "success");
    } catch (err) {
      toast.show(t("settings.diagnostics.exportFailed", { message: err instanceof Error ? err.message : String(err) }), "error");
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="settings-page" data-testid="settings-diagnostics">
      <DiagnosticsView
        actions={
          isDesktopHost() && (
            <button type="button" onClick={() => void exportDiagnostics()} disabled={busy} title={t("settings.diagnostics.exportHint")} data-testid="diagnostics-export">
              {t("settings.diagnostics.export")}
            </button>
          )
        }
      />
    </div>
  );
}
