/*
 * Fills a local SQLite database with synthetic objects, properties and bodies by direct SQL, so a
 * large data set needs no pass through the object model. Each object gets one row in objects, a
 * set of rows in properties and one in content, tied together by its id. Most values follow from
 * the loop index alone, so two runs differ only in their random ids. Columns and the JSON in data
 * repeat the same facts and must be changed together.
 */
#include "fixture.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/base/base.hpp"
#include "core/store/sqlite.hpp"

using quorel::store::Db;
using quorel::store::Stmt;

std::vector<std::string> writeFixture(const std::string& dataDir, const FixtureSpec& spec) {
  // Nothing advances this clock, so every timestamp is an offset from one fixed instant.
  quorel::ManualClock clock(1767225600000);
  Db db(dataDir + "/quorel-local.sqlite3");
  db.exec("PRAGMA journal_mode=WAL");
  db.exec("PRAGMA synchronous=OFF");
  // A negative cache_size counts KiB, so this allows 256 MiB of pages.
  db.exec("PRAGMA cache_size=-262144");
  // One read of the kernel's generator per 64 KiB of identifiers.
  struct BufferedRandom : quorel::Random {
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(65536);
    // Starting at the end marks the buffer as used up, which makes the first request fill it.
    size_t pos = buf.size();
    void fill(std::uint8_t* out, std::size_t n) override {
      for (size_t i = 0; i < n; ++i) {
        if (pos == buf.size()) {
          quorel::systemRandom().fill(buf.data(), buf.size());
          pos = 0;
        }
        out[i] = buf[pos++];
      }
    }
  } random;
  static const char* types[] = {"page", "note", "task", "meetings", "projects"};
  std::vector<std::string> ids;
  ids.reserve(spec.objects);
  db.exec("BEGIN");
  Stmt obj(db,
           "INSERT INTO objects (id, workspace_id, type, updated_at, created_at, parent_id, is_deleted, _dirty, title, data) "
           "VALUES (?1, ?2, ?3, ?4, ?5, NULL, 0, 0, ?6, ?7)");
  Stmt prop(db,
            "INSERT INTO properties (id, object_id, key, _dirty, value_type, value_text, data) "
            "VALUES (?1, ?2, ?3, 0, 'text', ?4, ?5)");
  Stmt body(db, "INSERT INTO content (object_id, _dirty, data) VALUES (?1, 0, ?2)");
  std::string filler;
  // Whole phrases of 27 bytes are added, so the body can overshoot: 2048 asked gives 76 phrases,
  // 2052 bytes.
  for (int i = 0; filler.size() < static_cast<size_t>(spec.bodyBytes); ++i) filler += "lorem ipsum dolor sit amet ";
  char buf[1024];
  for (int i = 0; i < spec.objects; ++i) {
    const std::string id = quorel::newId(random);
    ids.push_back(id);
    // Many objects share a timestamp, as after a bulk import.
    const std::string created = quorel::isoFromMs(clock.nowMs() + (i / 4) * 1000);
    // For i = 9, created is base + 2 s and updated is 2 minutes later, so the two orders differ.
    const std::string updated = quorel::isoFromMs(clock.nowMs() + (i / 4) * 1000 + (i % 7) * 60000);
    const char* type = types[i % 5];
    // Titles as people write them: untitled and empty ones, many equal ones (which cross
    // page boundaries), accents, and characters beyond the Basic Multilingual Plane that
    // sort differently by UTF-16 code units than by code points.
    std::string title;
    // Each title is a finished JSON literal, quotes included, because it is pasted unescaped into
    // the record below. As 10 is a multiple of the 5 types, a title kind always meets the same
    // type: null titles are all pages.
    switch (i % 10) {
      case 0: title = "null"; break;
      case 1: title = "\"\""; break;
      case 2: title = "\"Meeting notes\""; break;
      case 3: title = "\"\xC3\x9Cbersicht " + std::to_string(i % 997) + "\""; break;
      case 4: title = "\"\xF0\x9F\x93\x9D Draft " + std::to_string(i) + "\""; break;
      case 5: title = "\"\xEF\xBC\xA1 wide " + std::to_string(i % 31) + "\""; break;
      default: title = "\"Object number " + std::to_string(i) + "\""; break;
    }
    // The column drops the quotes, and null and empty titles both become empty text; only data
    // tells them apart.
    const std::string titleText = title == "null" ? "" : title.substr(1, title.size() - 2);
    std::snprintf(buf, sizeof buf,
                  "{\"_dirty\":false,\"cover\":null,\"created_at\":\"%s\",\"created_by\":\"user00000000001\","
                  "\"deleted_at\":null,\"encrypted_cover\":null,\"encrypted_icon\":null,\"encrypted_title\":null,"
                  "\"format_version\":1,\"icon\":null,\"id\":\"%s\",\"is_deleted\":false,\"is_template\":false,"
                  "\"parent_id\":null,\"title\":%s,\"type\":\"%s\",\"updated_at\":\"%s\","
                  "\"updated_by\":\"user00000000001\",\"workspace_id\":\"%s\"}",
                  created.c_str(), id.c_str(), title.c_str(), type, updated.c_str(), spec.workspaceId.c_str());
    obj.bind(1, id).bind(2, spec.workspaceId).bind(3, type).bind(4, updated).bind(5, created).bind(6, titleText);
    obj.bind(7, std::string(buf));
    obj.run();
    for (int k = 0; k < spec.propertiesPerObject; ++k) {
      const std::string pid = quorel::newId(random);
      const std::string key = "field_" + std::to_string(k);
      // buf can be reused because the object's JSON was already copied out and inserted.
      std::snprintf(buf, sizeof buf,
                    "{\"_dirty\":false,\"encrypted_value_text\":null,\"id\":\"%s\",\"key\":\"%s\",\"object_id\":\"%s\","
                    "\"updated_at\":\"%s\",\"value_bool\":null,\"value_date\":null,\"value_num\":null,"
                    "\"value_ref\":null,\"value_text\":\"value %d of %d\",\"value_type\":\"text\"}",
                    pid.c_str(), key.c_str(), id.c_str(), updated.c_str(), k, i);
      prop.bind(1, pid).bind(2, id).bind(3, key).bind(4, "value " + std::to_string(k) + " of " + std::to_string(i));
      prop.bind(5, std::string(buf));
      prop.run();
    }
    nlohmann::ordered_json doc = {{"type", "doc"},
                          {"content", {{{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", filler}}}}}}}};
    // The document is stored as a string inside the record, so a reader has to parse twice.
    nlohmann::ordered_json rec = {{"object_id", id}, {"content", doc.dump()}, {"updated_at", updated}, {"_dirty", false}};
    body.bind(1, id).bind(2, rec.dump());
    body.run();
  }
  db.exec("COMMIT");
  // This must follow COMMIT. It moves the log into the main file and empties it, so later readers
  // start without a backlog.
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return ids;
}
