// The tray icon and its menu (ayatana appindicator).
#include <filesystem>
#include <string>

#include "apps/desktop/hostcore/app_paths.hpp"
#include "apps/desktop/hostcore/desktop/autostart.hpp"
#include "shell_internal.hpp"

extern "C" {
// Builds the tray menu and handles its clicks. The menu items share one handler, onMenuItem, which
// tells them apart by the id stored on the item and passes the work to the window calls or to the
// autostart setting. The autostart item's widget and signal handler id are kept in the Shell so
// that its tick can be changed later from code. The icon is linked into the program as bytes and
// written to a folder, since the indicator finds icons by folder and name.
extern const char quorel_tray_icon_png[];
extern const char quorel_tray_icon_png_end[];
}

namespace quorel::host::shell {
namespace fs = std::filesystem;

namespace {

// A setting that cannot be read is shown as off, so the exception does not reach GTK's C code.
bool readAutostart(const Shell& s) {
  try {
    return s.options.autostart->isEnabled();
  } catch (const std::exception&) {
    return false;
  }
}

void setAutostartCheck(Shell& s, bool on) {
  // Changing the tick emits "activate", which would run onMenuItem and flip the setting again.
  // Blocking the handler lets the tick change alone.
  g_signal_handler_block(s.autostartItem, s.autostartHandler);
  gtk_check_menu_item_set_active(s.autostartItem, on);
  g_signal_handler_unblock(s.autostartItem, s.autostartHandler);
}

void onMenuItem(GtkMenuItem* item, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  std::string id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quorel-id"));
  if (id == "tray-open") {
    presentWindow(s->main);
  } else if (id == "tray-new-note") {
    openCapture(*s, "note");
  } else if (id == "tray-new-page") {
    openCapture(*s, "page");
  } else if (id == "tray-new-task") {
    openCapture(*s, "task");
  } else if (id == "tray-new-inbox-note") {
    openCapture(*s, "inbox-note");
  } else if (id == "tray-autostart") {
    bool on = false;
    bool known = true;
    try {
      on = s->options.autostart->isEnabled();
    } catch (const std::exception&) {
      known = false;
    }
    try {
      // The new value comes from the stored setting, not from the tick, which GTK has already
      // flipped. A setting that reads on is turned off; one that cannot be read is turned on.
      s->options.autostart->setEnabled(known ? !on : true);
    } catch (const std::exception&) {
    }
    // Show what is true now, not what the click assumed.
    setAutostartCheck(*s, readAutostart(*s));
  } else if (id == "tray-quit") {
    quitShell(*s);
  }
}

// The icon file lives with the run's other files, so a run on its own --data-dir leaves
// nothing in the user's folders.
std::string trayIconDir(const Shell& s) {
  fs::path dir = s.options.dataDir ? *s.options.dataDir / "tray" : fs::path(g_get_user_runtime_dir()) / kAppIdentifier;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The picture's length is the distance between the two linked symbols.
  std::string png(quorel_tray_icon_png, static_cast<size_t>(quorel_tray_icon_png_end - quorel_tray_icon_png));
  try {
    writeFileAtomically(dir / "quorel-tray.png", png);
  } catch (const std::exception&) {
  }
  return dir.string();
}

}  // namespace

void buildTray(Shell& s) {
  GtkWidget* menu = gtk_menu_new();
  auto add = [&](const char* id, const char* label, bool check = false) {
    GtkWidget* item = check ? gtk_check_menu_item_new_with_label(label) : gtk_menu_item_new_with_label(label);
    // The item stores the pointer without copying the text, so ids must be string literals or live
    // as long as the menu.
    g_object_set_data(G_OBJECT(item), "quorel-id", const_cast<char*>(id));
    gulong h = g_signal_connect(item, "activate", G_CALLBACK(onMenuItem), &s);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    if (check) {
      s.autostartItem = GTK_CHECK_MENU_ITEM(item);
      s.autostartHandler = h;
    }
  };
  auto separator = [&] { gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new()); };
  add("tray-new-inbox-note", "New Inbox Note");
  add("tray-new-page", "New Page");
  add("tray-new-note", "New Note");
  add("tray-new-task", "New Task");
  separator();
  add("tray-open", "Open QuorelDocs");
  separator();
  add("tray-autostart", "Open at Login", true);
  // Must follow the add above, which fills in the item and the handler id that setAutostartCheck
  // blocks.
  setAutostartCheck(s, readAutostart(s));
  separator();
  add("tray-quit", "Quit QuorelDocs");
  gtk_widget_show_all(menu);

  // The name "quorel-tray" has to match the file quorel-tray.png; trayIconDir writes it while the
  // arguments are evaluated, before the indicator exists.
  s.indicator = app_indicator_new_with_path(kAppIdentifier, "quorel-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                            trayIconDir(s).c_str());
  app_indicator_set_title(s.indicator, kProductName);
  app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(s.indicator, GTK_MENU(menu));
}

}  // namespace quorel::host::shell
