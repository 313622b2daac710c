// Local store figures beside their budgets and beside a plain SQLite loop doing the
// same reads and writes without the engine's record handling.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/base.hpp"
#include "core/model/object_model.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"
#include "core/sync/sync_queue.hpp"
#include "fixture.hpp"

namespace fs = std::filesystem;
using namespace quorel;
using json = nlohmann::ordered_json;
using Clk = std::chrono::steady_clock;

namespace {

double msSince(Clk::time_point t) { return std::chrono::duration<double, std::milli>(Clk::now() - t).count(); }

double timeOnce(const std::function<void()>& fn) {
  const auto t = Clk::now();
  fn();
  return msSince(t);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(v.size() * 0.99))];
}

struct Row {
  std::string name;
  double value, budget, peer;
};
std::vector<Row> rows;

void report(const std::string& name, double value, double budget, double peer) {
  rows.push_back({name, value, budget, peer});
  std::printf("%-44s %10.2f ms  budget %8.0f ms  plain SQLite %9.2f ms  %s\n", name.c_str(), value, budget, peer,
              value <= budget ? "ok" : "OVER BUDGET");
  std::fflush(stdout);
}

struct Engine {
  EventBus bus;
  std::unique_ptr<store::SettingsStore> settings;
  std::unique_ptr<store::LocalStore> store;
  std::unique_ptr<sync::SyncQueue> queue;
  std::unique_ptr<model::ObjectModel> model;
  explicit Engine(const std::string& dir) {
    settings = std::make_unique<store::SettingsStore>(dir, bus, 0);
    store = store::LocalStore::open({dir, &bus, &systemClock(), settings.get(), nullptr, nullptr, nullptr});
    queue = std::make_unique<sync::SyncQueue>(*store, bus, systemClock(), systemRandom());
    model::ModelContext ctx;
    ctx.store = store.get();
    ctx.settings = settings.get();
    ctx.bus = &bus;
    ctx.clock = &systemClock();
    ctx.random = &systemRandom();
    ctx.queue = queue.get();
    model = std::make_unique<model::ObjectModel>(ctx);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  bool keep = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) dir = argv[++i];
    else if (!std::strcmp(argv[i], "--keep")) keep = true;
    else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) only = argv[++i];
  }
  if (dir.empty()) {
    char tmpl[] = "/tmp/quorel-bench-store-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  fs::create_directories(dir);
  const std::string dbPath = dir + "/quorel-local.sqlite3";
  FixtureSpec spec;
  std::vector<std::string> ids;
  {
    { Engine schema(dir); }  // creates the version-19 schema
    store::Db db(dbPath);
    if (db.scalarInt("SELECT COUNT(*) FROM objects") == 0) {
      const auto t = Clk::now();
      ids = writeFixture(dir, spec);
      std::printf("fixture: %d objects, %d property rows, %d bodies of ~%d bytes written in %.0f ms\n", spec.objects,
                  spec.objects * spec.propertiesPerObject, spec.objects, spec.bodyBytes, msSince(t));
    } else {
      store::Stmt st(db, "SELECT id FROM objects WHERE workspace_id = ?1 ORDER BY created_at, id");
      st.bind(1, spec.workspaceId);
      while (st.step()) ids.push_back(st.text(0));
      std::printf("fixture: reusing %zu objects in %s\n", ids.size(), dir.c_str());
    }
  }
  const std::string ws = spec.workspaceId;

  // Cold open: a new process's first open of the existing file (page cache warm).
  if (only.empty() || only == "cold")
  {
    std::vector<double> ours, peer;
    for (int i = 0; i < 7; ++i) {
      EventBus bus;
      store::SettingsStore settings(dir, bus, 0);
      ours.push_back(timeOnce([&] {
        auto s = store::LocalStore::open({dir, &bus, &systemClock(), &settings, nullptr, nullptr, nullptr});
      }));
      peer.push_back(timeOnce([&] {
        store::Db db(dbPath);
        db.exec("PRAGMA journal_mode=WAL");
        db.scalarInt("PRAGMA user_version");
        db.scalarInt("SELECT COUNT(*) FROM sqlite_master");
      }));
    }
    report("cold open", median(ours), 200, median(peer));
  }

  Engine e(dir);

  // Start-up snapshot: every live object of the workspace and its types.
  if (only.empty() || only == "start-up")
  {
    std::vector<double> ours, peer;
    size_t n = 0;
    for (int i = 0; i < 5; ++i) {
      ours.push_back(timeOnce([&] { n = e.model->workspaceSnapshotJson(ws).size(); }));
      peer.push_back(timeOnce([&] {
        e.store->withDb([&](store::Db& db) {
          store::Stmt st(db, "SELECT data FROM objects WHERE workspace_id = ?1");
          st.bind(1, ws);
          size_t bytes = 0;
          while (st.step()) bytes += st.textView(0).size();
        });
      }));
    }
    report("start-up snapshot (" + std::to_string(n / 1024) + " KiB of JSON)", median(ours), 400, median(peer));
    const double records = timeOnce([&] { e.model->listObjectsLocal(ws); });
    std::printf("  (the same objects as C++ records: %.2f ms)\n", records);
  }

  // Paged query of 160, first page and page 300.
  if (only.empty() || only == "paged")
  {
    model::QueryOptions o;
    o.limit = 160;
    std::optional<std::string> cursor;
    for (int page = 1; page < 300; ++page) {
      o.after = cursor;
      cursor = e.model->queryObjectsLocal(ws, o).nextCursor;
    }
    auto run = [&](std::optional<std::string> after) {
      std::vector<double> ours;
      for (int i = 0; i < 20; ++i) {
        model::QueryOptions q;
        q.limit = 160;
        q.after = after;
        ours.push_back(timeOnce([&] { e.model->queryObjectsLocal(ws, q); }));
      }
      return median(ours);
    };
    auto peerRun = [&](int offset) {
      std::vector<double> peer;
      for (int i = 0; i < 20; ++i)
        peer.push_back(timeOnce([&] {
          e.store->withDb([&](store::Db& db) {
            store::Stmt st(db,
                           "SELECT data FROM objects WHERE workspace_id = ?1 ORDER BY updated_at DESC, id DESC "
                           "LIMIT 161 OFFSET ?2");
            st.bind(1, ws).bind(2, offset);
            while (st.step()) st.textView(0);
          });
        }));
      return median(peer);
    };
    report("paged query of 160, page 1", run(std::nullopt), 5, peerRun(0));
    report("paged query of 160, page 300", run(cursor), 5, peerRun(299 * 160));
  }

  // Properties of 1,000 objects.
  if (only.empty() || only == "properties")
  {
    std::vector<std::string> some(ids.begin() + 1000, ids.begin() + 2000);
    std::vector<double> ours, peer;
    for (int i = 0; i < 10; ++i) {
      ours.push_back(timeOnce([&] { e.model->getPropertiesJson(some); }));
      peer.push_back(timeOnce([&] {
        e.store->withDb([&](store::Db& db) {
          store::Stmt st(db, "SELECT data FROM properties WHERE object_id = ?1");
          for (const auto& id : some) {
            st.bind(1, id);
            while (st.step()) st.textView(0);
            st.reset();
          }
        });
      }));
    }
    report("properties of 1,000 objects", median(ours), 20, median(peer));
    const double records = timeOnce([&] { e.model->getProperties(some); });
    std::printf("  (the same rows as C++ records: %.2f ms)\n", records);
  }

  // Body save (with object touch, history and queue entries), p99.
  if (only.empty() || only == "body")
  {
    std::string text;
    while (text.size() < 2048) text += "edited text for the benchmark ";
    std::vector<double> ours, peer;
    for (int i = 0; i < 300; ++i) {
      const std::string& id = ids[static_cast<size_t>(i * 97) % ids.size()];
      json doc = {{"type", "doc"}, {"content", {{{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", text + std::to_string(i)}}}}}}}};
      ours.push_back(timeOnce([&] { e.model->saveContent(id, doc); }));
      const std::string rec = json{{"object_id", id}, {"content", doc.dump()}, {"updated_at", "x"}, {"_dirty", true}}.dump();
      peer.push_back(timeOnce([&] {
        e.store->withDb([&](store::Db& db) {
          store::Stmt st(db, "INSERT OR REPLACE INTO content (object_id, _dirty, data) VALUES (?1, 1, ?2)");
          st.bind(1, id).bind(2, rec);
          st.run();
        });
      }));
    }
    report("body save p99", p99(ours), 40, p99(peer));
  }

  // Bulk write of 10,000 pulled objects.
  if (only.empty() || only == "bulk")
  {
    std::vector<json> remote;
    for (int i = 0; i < 10000; ++i)
      remote.push_back({{"id", newId()}, {"workspace_id", ws}, {"type", "page"}, {"title", "Pulled " + std::to_string(i)},
                        {"icon", ""}, {"cover", ""}, {"parent_id", ""}, {"created_by", "u"}, {"updated_by", "u"},
                        {"created_at", "2026-01-01T00:00:00.000Z"}, {"updated_at", "2026-01-02T00:00:00.000Z"},
                        {"is_deleted", false}, {"deleted_at", ""}, {"is_template", false}, {"format_version", 1}});
    const double ours = timeOnce([&] { e.model->storeCloudObjects(remote); });
    const double peer = timeOnce([&] {
      e.store->withDb([&](store::Db& db) {
        db.exec("BEGIN");
        // The same records under fresh ids into the same workspace and indexes.
        store::Stmt st(db,
                       "INSERT OR REPLACE INTO objects (id, workspace_id, type, updated_at, created_at, parent_id, "
                       "is_deleted, _dirty, data) VALUES (?1, ?2, 'page', ?3, ?4, NULL, 0, 0, ?5)");
        for (const auto& r : remote) {
          st.bind(1, newId()).bind(2, ws).bind(3, "2026-01-02T00:00:00.000Z").bind(4, "2026-01-01T00:00:00.000Z").bind(5, r.dump());
          st.run();
        }
        db.exec("COMMIT");
      });
    });
    report("bulk write of 10,000 pulled objects", ours, 1000, peer);
  }

  // Enqueue with 10,000 entries pending, p99.
  if (only.empty() || only == "enqueue")
  {
    e.store->transaction([&] {
      for (int i = 0; i < 10000; ++i)
        e.store->put("syncQueue", {{"collection", "objects"}, {"recordId", ids[static_cast<size_t>(i)]}, {"operation", "update"},
                                   {"payload", "{}"}, {"workspaceId", ws}, {"status", "pending"},
                                   {"resourceKey", "objects:" + ids[static_cast<size_t>(i)]}, {"retryCount", 0}});
    });
    std::vector<double> ours, peer;
    for (int i = 0; i < 500; ++i) {
      const std::string& id = ids[static_cast<size_t>(i * 13) % ids.size()];
      json payload = {{"id", id}, {"title", "t" + std::to_string(i)}, {"workspace_id", ws}};
      ours.push_back(timeOnce([&] { e.queue->enqueue("objects", id, "update", payload, ws); }));
      peer.push_back(timeOnce([&] {
        e.store->withDb([&](store::Db& db) {
          store::Stmt st(db, "INSERT INTO syncQueue (workspaceId, status, resourceKey, data) VALUES (?1, 'pending', ?2, ?3)");
          st.bind(1, "peerws").bind(2, "objects:" + id).bind(3, payload.dump());
          st.run();
        });
      }));
    }
    report("enqueue p99 (10,000 pending)", p99(ours), 2, p99(peer));
  }

  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char load[64] = {};
    if (std::fgets(load, sizeof load, f)) std::printf("machine load average: %s", load);
    std::fclose(f);
  }
  int over = 0;
  for (const auto& r : rows) over += r.value > r.budget;
  std::printf("%d of %zu figures within budget\n", static_cast<int>(rows.size()) - over, rows.size());
  if (!keep) fs::remove_all(dir);
  return over == 0 ? 0 : 1;
}
