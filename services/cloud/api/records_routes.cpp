// The records API over HTTP, record files and file tokens.
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/base/js_json.hpp"
#include "services/cloud/api/handler.hpp"
#include "services/cloud/auth/crypto.hpp"
#include "services/cloud/faults.hpp"
#include "services/cloud/http/http_server.hpp"
#include "services/cloud/realtime/change_hub.hpp"
#include "services/cloud/records/idempotency.hpp"
#include "services/cloud/records/records.hpp"
#include "services/cloud/service.hpp"

namespace quorel::cloud {
namespace fs = std::filesystem;

namespace {

// Each route that calls this has to capture the collection as its first group, since matches[1] is
// looked up here. An unknown name leaves as a 404 through the exception, so callers can use the
// returned reference without a check.
const CollectionDef& collectionOf(const httplib::Request& req) {
  const auto* c = findCollection(req.matches[1]);
  if (!c) throw ApiError(404, "Unknown collection \"" + std::string(req.matches[1]) + "\".");
  return *c;
}

// Only a missing parameter gives the fallback. "page=" is present but empty and is refused with
// 400.
std::int64_t intParam(const httplib::Request& req, const char* name, std::int64_t fallback) {
  if (!req.has_param(name)) return fallback;
  const auto v = req.get_param_value(name);
  char* end = nullptr;
  const auto n = std::strtoll(v.c_str(), &end, 10);
  // strtoll leaves end at the first character it did not read, so "12" ends on the terminator and
  // passes, while "12x" stops at the x and is refused. An empty value also ends on the terminator,
  // hence the separate test.
  if (v.empty() || *end) throw ApiError(400, std::string(name) + " must be a whole number.");
  return n;
}

// A file name safe to keep on disk and in a URL: letters, digits, '.', '-', '_' only,
// no leading dot, at most 100 characters; the extension is kept.
std::string sanitizeFileName(const std::string& name) {
  // Keeps what follows the last slash or backslash, so client paths of either style are dropped:
  // "..\docs\my photo.png" becomes "my photo.png" here and "my_photo.png" after the loop.
  std::string base = name.substr(name.find_last_of("/\\") == std::string::npos ? 0 : name.find_last_of("/\\") + 1);
  std::string out;
  for (char ch : base) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                    ch == '-' || ch == '_';
    // Works byte by byte, so a character of two UTF-8 bytes turns into two underscores.
    out.push_back(ok ? ch : '_');
  }
  while (!out.empty() && (out.front() == '.' || out.front() == '_')) out.erase(0, 1);
  // Cuts from the front because the extension sits at the end: a 120-character name loses its
  // first 20.
  if (out.size() > 100) out = out.substr(out.size() - 100);
  if (out.empty() || out == "." || out == "..") out = "file";
  return out;
}

// A form value as the field's type wants it.
Json formValue(const CollectionDef& c, const std::string& name, const std::string& value) {
  const auto* f = c.schema.field(name);
  // A name the schema does not know stays a plain string, so this function refuses nothing.
  if (!f) return value;
  switch (f->type) {
    case FieldType::Number: {
      char* end = nullptr;
      const double d = std::strtod(value.c_str(), &end);
      // "12.5" becomes the number 12.5 and an empty value becomes null. Text that is only partly
      // numeric, such as "12a", is passed on as a string instead of being cut to 12.
      if (!value.empty() && !*end) return d;
      return value.empty() ? Json() : Json(value);
    }
    case FieldType::Bool:
      if (value == "true" || value == "1") return true;
      if (value == "false" || value == "0") return false;
      // Anything but the four spellings above, the empty string included, becomes null.
      return Json();
    case FieldType::Json: {
      auto j = parseJsonOrDiscarded(value);
      // Text that does not parse is kept as a string: {"a":1} becomes an object, while a bare
      // hello stays text.
      return j.is_discarded() ? Json(value) : j;
    }
    default: return value;
  }
}

// One file part of a form. content points into the request's own part to avoid a copy, so it is
// valid only while that request lives.
struct UploadedFile {
  std::string field;
  std::string name;
  const std::string* content;
};

// The request body as a record, and the files it carries.
Json requestRecord(const httplib::Request& req, Context& ctx, const CollectionDef& c, std::vector<UploadedFile>& files) {
  // A body that is not multipart leaves files empty, and the write route then skips all its file
  // steps.
  if (!req.is_multipart_form_data()) return parseBody(req, ctx);
  Json record = Json::object();
  for (const auto& [name, part] : req.files) {
    // A part with a filename is an upload; one without is an ordinary form value.
    if (!part.filename.empty()) {
      if (!isFileField(c, name)) throw ApiError(400, "Field \"" + name + "\" does not hold files.");
      if (part.content.size() > ctx.config.maxFileBytes) throw ApiError(413, "The file is too large.");
      files.push_back({name, sanitizeFileName(part.filename), &part.content});
    } else {
      record[name] = formValue(c, name, part.content);
    }
  }
  return record;
}

// The layout is dataDir/files/collection/id. runWrite deletes below the same "files" root, so the
// two must change together.
fs::path recordDir(const Context& ctx, const std::string& collection, const std::string& id) {
  return fs::path(ctx.config.dataDir) / "files" / collection / id;
}

void writeFileAtomically(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  // The temporary file sits in the target's own directory so that the rename stays on one file
  // system and replaces the target in a single step.
  const auto tmp = path.parent_path() / ("." + path.filename().string() + ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write an uploaded file");
  }
  // The block above has closed the stream by now, so buffered bytes are written out before the
  // file takes its final name.
  fs::rename(tmp, path);
}

// Runs one record write with its Idempotency-Key, then publishes its changes.
void runWrite(Context& ctx, const httplib::Request& req, httplib::Response& res, const Caller& caller, int okStatus,
              const std::function<Json(Transaction&, WriteEffects&)>& body) {
  IdempotencyClaim claim;
  Idempotency::begin(ctx, caller.userId, req.get_header_value("Idempotency-Key"), req.method, req.path, req.body, claim);
  // Gives the claim back on every way out, including exceptions and the replay return. It is built
  // after begin, so a throw from begin itself does not trigger a release.
  struct Release {
    Context& ctx;
    IdempotencyClaim& claim;
    ~Release() { Idempotency::release(ctx, claim); }
  } release{ctx, claim};
  if (claim.active()) ctx.faults->afterClaim(req.method, req.path);
  WriteEffects fx;
  std::string text;
  int status = okStatus;
  std::optional<StoredAnswer> replay;
  ctx.storage->write([&](Transaction& tx) {
    // Starts each pass with empty effects, so nothing from an earlier pass is published if the
    // storage runs this function again.
    fx = {};
    // The stored answer is looked up in the same transaction that would do the work. When there is
    // one, the body is not run.
    replay = Idempotency::stored(tx, ctx, claim);
    if (replay) return;
    try {
      const auto out = body(tx, fx);
      text = okStatus == 204 ? std::string() : jsStringify(out);
      status = okStatus;
    } catch (const ApiError& e) {
      // Server errors, and refusals without an active claim, go on to the route wrapper and are
      // not stored, so a retry runs the body afresh.
      if (e.status() >= 500 || !claim.active()) throw;
      // A refused request is an answer too: the same key gets it again.
      Json err = Json::object();
      err["status"] = e.status();
      err["error"] = e.what();
      for (auto it = e.extra().begin(); it != e.extra().end(); ++it) err[it.key()] = it.value();
      text = jsStringify(err);
      status = e.status();
      // A refused request must not announce changes or delete directories below.
      fx = {};
    }
    // Saving the answer in the same transaction ties it to the change: a retry cannot find the
    // change made but its answer missing, which would apply it twice.
    Idempotency::finish(tx, ctx, claim, status, text);
  });
  // A replay returns before the clean-up and the publishing, which belong to the run that did the
  // work.
  if (replay) {
    res.status = replay->status;
    if (!replay->body.empty()) res.set_content(replay->body, "application/json");
    res.set_header("Idempotent-Replayed", "true");
    return;
  }
  for (const auto& dir : fx.removedFileDirs) {
    // Directories go only after the write has returned, so a failed transaction keeps its files.
    // The error code is ignored so that a failed removal does not turn a completed write into an
    // error.
    std::error_code ec;
    fs::remove_all(fs::path(ctx.config.dataDir) / "files" / dir, ec);
  }
  // Published after the write has returned, so subscribers do not hear of changes that were rolled
  // back.
  ctx.hub->publish(fx.events);
  res.status = status;
  if (!text.empty()) res.set_content(text, "application/json");
}

std::string contentTypeFor(const std::string& name) {
  const auto dot = name.rfind('.');
  const auto ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  // The match is case-sensitive: "a.png" is an image, while "a.PNG" or "a.html" falls through to
  // the generic binary type.
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "pdf") return "application/pdf";
  if (ext == "txt") return "text/plain; charset=utf-8";
  if (ext == "json") return "application/json";
  return "application/octet-stream";
}

}  // namespace

// The handlers keep ctx by reference, so it must outlive the server. The Records object is shared
// and lives as long as a handler holds it.
void registerRecordRoutes(HttpServer& s, Context& ctx) {
  static const std::string base = "/api/collections/([a-z_]+)/records";
  auto records = std::make_shared<Records>(ctx);

  s.Get(base, handler([&ctx, records](const httplib::Request& req, httplib::Response& res) {
    const auto caller = requireCaller(ctx, req);
    const auto& c = collectionOf(req);
    ListParams p;
    p.page = intParam(req, "page", 1);
    p.perPage = intParam(req, "perPage", 30);
    p.filter = req.get_param_value("filter");
    p.sort = req.get_param_value("sort");
    p.fields = req.get_param_value("fields");
    std::string out;
    ctx.storage->read([&](Transaction& tx) { out = records->list(tx, caller, c, p); });
    res.set_content(out, "application/json");
  }));

  s.Get(base + "/([^/]+)", handler([&ctx, records](const httplib::Request& req, httplib::Response& res) {
    const auto caller = requireCaller(ctx, req);
    const auto& c = collectionOf(req);
    Json out;
    ctx.storage->read([&](Transaction& tx) { out = records->get(tx, caller, c, req.matches[2], req.get_param_value("fields")); });
    sendJson(res, 200, out);
  }));

  // Builds the create or the update handler. The inner lambda copies isNew and records because it
  // outlives this call.
  auto write = [&ctx, records](bool isNew) {
    return handler([&ctx, records, isNew](const httplib::Request& req, httplib::Response& res) {
      const auto caller = requireCaller(ctx, req);
      const auto& c = collectionOf(req);
      std::vector<UploadedFile> files;
      auto body = requestRecord(req, ctx, c, files);
      std::string id = isNew ? std::string() : std::string(req.matches[2]);
      if (isNew && !files.empty()) {
        // The id is settled before runWrite, so every pass of the transaction uses the same one,
        // and a bad id is refused before an idempotency claim is taken.
        if (!body.contains("id") || body["id"] == "" || body["id"].is_null()) body["id"] = newRecordId();
        if (!body["id"].is_string() || !isValidRecordId(body["id"].get<std::string>())) {
          throw ApiError(400, "id must be 15 letters or digits.");
        }
        id = body["id"].get<std::string>();
      }
      runWrite(ctx, req, res, caller, 200, [&](Transaction& tx, WriteEffects& fx) {
        Json out = isNew ? records->create(tx, caller, c, body, fx) : records->update(tx, caller, c, id, body, fx);
        if (files.empty()) return out;
        // Files land beside the record once its access was checked; a failed write removes them.
        const auto recordId = out["id"].get<std::string>();
        Json patch = Json::object();
        for (const auto& f : files) {
          const auto dir = recordDir(ctx, c.name(), recordId);
          const auto previous = out.value(f.field, "");
          writeFileAtomically(dir / f.name, *f.content);
          // A replaced file is deleted only when its name differs; with the same name the new
          // content already sits at that path.
          if (!previous.empty() && previous != f.name) {
            std::error_code ec;
            fs::remove(dir / sanitizeFileName(previous), ec);
          }
          patch[f.field] = f.name;
        }
        for (auto it = patch.begin(); it != patch.end(); ++it) out[it.key()] = it.value();
        // Both timestamps come from the first write, so the second put stores the file names
        // without shifting them.
        const auto created = out["created"].get<std::string>();
        const auto updated = out["updated"].get<std::string>();
        // The newest event of this record carries the file names.
        if (!fx.events.empty()) fx.events.pop_back();
        return records->put(tx, c, out, false, created, updated, fx);
      });
    });
  };
  s.Post(base, write(true));
  s.Patch(base + "/([^/]+)", write(false));

  s.Delete(base + "/([^/]+)", handler([&ctx, records](const httplib::Request& req, httplib::Response& res) {
    const auto caller = requireCaller(ctx, req);
    const auto& c = collectionOf(req);
    const std::string id = req.matches[2];
    runWrite(ctx, req, res, caller, 204, [&](Transaction& tx, WriteEffects& fx) {
      records->remove(tx, caller, c, id, fx);
      // With status 204 runWrite ignores this value and sends no body.
      return Json();
    });
  }));

  // Short-lived tokens for file addresses (a URL may be handed to an image element).
  auto fileToken = handler([&ctx](const httplib::Request& req, httplib::Response& res) {
    const auto caller = requireCaller(ctx, req);
    Json claims = Json::object();
    claims["sub"] = caller.userId;
    // The download route asks for this same type when it reads the token parameter, so the two
    // strings must match.
    claims["type"] = "file";
    // Valid for two minutes: issued at second 1000, it expires at 1120.
    claims["exp"] = ctx.clock.nowSec() + 120;
    Json out = Json::object();
    out["token"] = signJwt(claims, ctx.signingKey);
    sendJson(res, 200, out);
  });
  s.Get("/files/token", fileToken);
  s.Post("/files/token", fileToken);
  s.Get("/api/files/token", fileToken);
  s.Post("/api/files/token", fileToken);

  s.Get("/api/files/([a-z_]+)/([A-Za-z0-9]{15})/([^/]+)",
        handler([&ctx, records](const httplib::Request& req, httplib::Response& res) {
          // The bearer token is tried first; the token parameter serves requests that cannot set
          // headers.
          std::optional<Caller> caller = callerFromToken(ctx, bearerToken(req));
          if (!caller && req.has_param("token")) caller = callerFromToken(ctx, req.get_param_value("token"), "file");
          if (!caller) throw ApiError(401, "A file token is required.");
          const auto& c = collectionOf(req);
          const std::string id = req.matches[2];
          // Cleaned the same way as at upload, so it can be compared with the name kept in the
          // record.
          const auto name = sanitizeFileName(req.matches[3]);
          Json record;
          ctx.storage->read([&](Transaction& tx) { record = records->get(tx, *caller, c, id); });
          bool named = false;
          for (const auto& f : c.schema.fields) {
            // A file is served only while a file field of the record names it, so leftovers in the
            // directory answer 404.
            if (f.type == FieldType::File && record.value(f.name, "") == name) named = true;
          }
          if (!named) throw ApiError(404, "The requested file was not found.");
          std::ifstream in(recordDir(ctx, c.name(), id) / name, std::ios::binary);
          if (!in) throw ApiError(404, "The requested file was not found.");
          std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          // These headers stop the browser from guessing another type and from running scripts in
          // an uploaded file, and keep shared caches from storing it.
          res.set_header("X-Content-Type-Options", "nosniff");
          res.set_header("Content-Security-Policy", "sandbox");
          res.set_header("Cache-Control", "private, max-age=300");
          res.set_content(std::move(content), contentTypeFor(name));
        }));
}

}  // namespace quorel::cloud
