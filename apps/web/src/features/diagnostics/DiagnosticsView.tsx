import { useCallback, useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { invoke, isDesktopHost, type DesktopNativeLogs, type DesktopRuntimeInfo } from "../../bridge";

interface Snapshot {
  runtime: DesktopRuntimeInfo | null;
  logs: DesktopNativeLogs | null;
}

type LoadState =
  | { status: "loading"; previous: Snapshot | null }
  | { status: "ready"; snapshot: Snapshot }
  | { status: "failed"; message: string; previous: Snapshot | null };

function snapshotOf(state: LoadState): Snapshot | null {
  return state.status === "ready" ? state.snapshot : state.previous;
}

/** Runtime information and the native log; `actions` adds buttons beside Refresh. */
export function DiagnosticsView({ actions }: { actions?: ReactNode }) {
  const { t } = useTranslation();
  const desktop = isDesktopHost();
  const [state, setState] = useState<LoadState>({ status: "loading", previous: null });

  const load = useCallback(async () => {
    setState((current) => ({ status: "loading", previous: snapshotOf(current) }));
    try {
      // The log shows as soon as it is read: the runtime record asks the keyring, which
      // can take seconds on a desktop without one.
      const runtime = invoke("host_get_desktop_runtime_info");
      runtime.catch(() => {}); // awaited below; a rejection is handled there
      const logs = await invoke("host_get_desktop_native_logs");
      setState((current) => ({ status: "loading", previous: { runtime: snapshotOf(current)?.runtime ?? null, logs } }));
      setState({ status: "ready", snapshot: { runtime: await runtime, logs } });
    } catch (err) {
      const message = err instanceof Error ? err.message : String(err);
      setState((current) => ({ status: "failed", message, previous: snapshotOf(current) }));
    }
  }, []);

  useEffect(() => {
    if (desktop) void load();
  }, [desktop, load]);

  if (!desktop) {
    return (
      <section data-testid="diagnostics-view">
        <h1>{t("diagnostics.title")}</h1>
        <p data-testid="diag-no-host">{t("diagnostics.noHost")}</p>
      </section>
    );
  }

  const snapshot = snapshotOf(state);
  const loading = state.status === "loading";

  return (
    <section data-testid="diagnostics-view" aria-busy={loading}>
      <header className="view-header">
        <h1>{t("diagnostics.title")}</h1>
        <div className="actions">
          {actions}
          <button type="button" onClick={() => void load()} disabled={loading} data-testid="diag-refresh">
            {loading ? t("diagnostics.refreshing") : t("diagnostics.refresh")}
          </button>
        </div>
      </header>
      {state.status === "failed" && (
        <p role="alert" className="error" data-testid="diag-error">
          {t("diagnostics.loadFailed", { message: state.message })}
        </p>
      )}
      {snapshot?.runtime && <RuntimeInfo runtime={snapshot.runtime} />}
      {snapshot?.logs && <NativeLog logs={snapshot.logs} />}
    </section>
  );
}

function RuntimeInfo({ runtime }: { runtime: DesktopRuntimeInfo }) {
  const { t } = useTranslation();
  return (
    <section className="settings-section" aria-labelledby="diag-runtime-heading">
      <h2 id="diag-runtime-heading">{t("diagnostics.runtimeHeading")}</h2>
      <dl className="facts settings-card">
        <dt>{t("diagnostics.appVersion")}</dt>
        <dd data-testid="diag-app-version">{runtime.appVersion || __APP_VERSION__}</dd>
        <dt>{t("diagnostics.platform")}</dt>
        <dd data-testid="diag-platform">{`${runtime.platform} / ${runtime.arch}`}</dd>
        <dt>{t("diagnostics.secureStore")}</dt>
        <dd data-testid="diag-secure-store">
          {runtime.secureStoreSupported ? t("diagnostics.secureStoreAvailable") : t("diagnostics.secureStoreUnavailable")}
        </dd>
        <dt>{t("diagnostics.updater")}</dt>
        <dd data-testid="diag-updater">
          {runtime.updaterConfigured ? t("diagnostics.updaterConfigured") : t("diagnostics.updaterUnavailable")}
          {!runtime.updaterConfigured && (
            <span className="hint" data-testid="diag-updater-reason">
              {runtime.updaterReason ?? t("diagnostics.updaterNoReason")}
            </span>
          )}
        </dd>
      </dl>
    </section>
  );
}

function NativeLog({ logs }: { logs: DesktopNativeLogs }) {
  const { t } = useTranslation();
  const count = logs.entries.length;
  return (
    <section className="settings-section" aria-labelledby="diag-log-heading">
      <h2 id="diag-log-heading">{t("diagnostics.logHeading")}</h2>
      <div className="settings-card">
      <dl className="facts">
        <dt>{t("diagnostics.logPath")}</dt>
        <dd data-testid="diag-log-path">{logs.logPath ?? t("diagnostics.logPathUnknown")}</dd>
        <dt>{t("diagnostics.logEntries")}</dt>
        <dd data-testid="diag-log-count">{count === 0 ? t("diagnostics.logEmpty") : t("diagnostics.logCount", { count })}</dd>
      </dl>
      {count > 0 && (
        <table className="log-table" data-testid="diag-log-entries">
          <thead>
            <tr>
              <th scope="col">{t("diagnostics.columnTime")}</th>
              <th scope="col">{t("diagnostics.columnLevel")}</th>
              <th scope="col">{t("diagnostics.columnArea")}</th>
              <th scope="col">{t("diagnostics.columnMessage")}</th>
              <th scope="col">{t("diagnostics.columnDetail")}</th>
            </tr>
          </thead>
          <tbody>
            {/* The host lists the oldest first, so the newest entry is the last row. */}
            {logs.entries.map((entry, index) => (
              <tr key={`${entry.tsMs}-${index}`} className={`log-${entry.level}`} data-testid="diag-log-entry">
                <td>
                  <time dateTime={new Date(entry.tsMs).toISOString()}>{new Date(entry.tsMs).toISOString()}</time>
                </td>
                <td>{entry.level}</td>
                <td>{entry.area}</td>
                <td data-testid="diag-log-message">{entry.message}</td>
                <td>{entry.detail ?? ""}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      </div>
    </section>
  );
}
