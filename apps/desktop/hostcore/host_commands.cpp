/*
 * Binds the basic host commands to handlers on the dispatcher: configuration, runtime information,
 * the native log and autostart. Handlers that need the context hold it by reference and read its
 * fields when called, while the services pointer is examined once, during registration.
 */
#include "apps/desktop/hostcore/host_commands.hpp"

#include <nlohmann/json.hpp>

#include "apps/desktop/hostcore/desktop/autostart.hpp"
#include "apps/desktop/hostcore/config.hpp"
#include "core/bridge/dispatcher.hpp"
#include "apps/desktop/hostcore/host_services.hpp"
#include "apps/desktop/hostcore/log/native_log.hpp"

namespace quorel::host {

void registerHostCommands(Dispatcher& d, const HostContext& ctx) {
  d.on("host_get_desktop_config", [&ctx](const Json&) { return readDesktopConfig(ctx.dataDir, ctx.devMode); });

  d.on("host_get_desktop_runtime_info", [&ctx](const Json&) {
    return runtimeInfo(ctx.secureStoreSupported(), checkUpdaterConfig(buildFrameworkConfig()));
  });

  d.on("host_get_desktop_native_logs", [&ctx](const Json&) {
    Json entries = Json::array();
    for (const auto& e : ctx.log->read()) entries.push_back(NativeLog::toJson(e));
    Json out;
    out["logPath"] = ctx.log->path() ? Json(ctx.log->path()->string()) : Json(nullptr);
    out["entries"] = std::move(entries);
    return out;
  });

  d.on("host_append_desktop_native_log", [&ctx](const Json& a) {
    std::optional<std::string> detail;
    // A detail that is absent or not a string counts as none, whereas level, area and message are
    // required and throw when missing.
    if (auto it = a.find("detail"); it != a.end() && it->is_string()) detail = it->get<std::string>();
    ctx.log->appendFromPage(a.at("level").get<std::string>(), a.at("area").get<std::string>(),
                            a.at("message").get<std::string>(),
                            detail ? std::optional<std::string_view>(*detail) : std::nullopt);
    return Json(nullptr);
  });

  d.on("host_get_autostart", [&ctx](const Json&) {
    try {
      return Json(ctx.autostart->isEnabled());
    } catch (const std::exception& e) {
      throw CommandError(e.what());
    }
  });

  d.on("host_set_autostart", [&ctx](const Json& a) {
    // The argument lookup sits inside the try too, so a missing or non-boolean enable also
    // surfaces as a CommandError.
    try {
      ctx.autostart->setEnabled(a.at("enable").get<bool>());
    } catch (const std::exception& e) {
      throw CommandError(e.what());
    }
    return Json(nullptr);
  });

  // The window keeps its look; the page mirrors the preference in its own styles.
  d.on("host_set_vibrancy", [](const Json&) { return Json(nullptr); });

  // Services must be attached to the context before this point; attaching them later leaves their
  // commands without handlers.
  if (ctx.services) registerServiceCommands(d, ctx);
}

}  // namespace quorel::host
