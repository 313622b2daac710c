#include "core/store/object_write_notes.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

#include "core/store/local_store.hpp"
#include "core/store/sqlite.hpp"

namespace quorel::store {

// The observer runs inside writers' transactions with the store's connection held, so it
// only ever takes this mutex; it keeps the notes alive, not their reader.
struct ObjectWriteNotes::Shared {
  std::mutex mu;
  std::unordered_set<std::string> objects;
  bool everything = true;
};

ObjectWriteNotes::ObjectWriteNotes(std::function<bool(const std::string&)> wantedPropertyKey)
    : wanted_(std::move(wantedPropertyKey)), shared_(std::make_shared<Shared>()) {}
ObjectWriteNotes::~ObjectWriteNotes() = default;

ObjectWriteNotes::Taken ObjectWriteNotes::take(LocalStore& store) {
  if (store.serial() != serial_) {
    // A store opened since (or the first): its observer, and nothing known yet.
    serial_ = store.serial();
    shared_ = std::make_shared<Shared>();
    store.addWriteObserver([notes = shared_, wanted = wanted_](const std::string& name, const LocalStore::Json& key,
                                                               const LocalStore::Json* record,
                                                               const LocalStore::Json* removed) {
      const bool objects = name == "objects", properties = name == "properties";
      if (!name.empty() && !objects && !properties) return;
      std::lock_guard l(notes->mu);
      if (name.empty() || key.is_null()) {
        notes->everything = true;
        return;
      }
      if (objects) {
        if (key.is_string()) notes->objects.insert(key.get<std::string>());
        return;
      }
      const LocalStore::Json* row = record ? record : removed;
      if (!row || !row->is_object()) return;
      auto k = row->find("key");
      auto o = row->find("object_id");
      if (k == row->end() || !k->is_string() || !wanted(k->get_ref<const std::string&>())) return;
      if (o != row->end() && o->is_string()) notes->objects.insert(o->get<std::string>());
    }, {"properties"});
  }
  // Another process's commits reach no observer of this one; the connection's data
  // version moves when there were any, and then nothing kept can be trusted.
  std::int64_t version = 0;
  store.withDb([&](Db& db) { version = db.scalarInt("PRAGMA data_version"); });
  const bool foreign = version != dataVersion_;
  dataVersion_ = version;
  Taken out;
  std::lock_guard l(shared_->mu);
  out.objects.swap(shared_->objects);
  out.everything = shared_->everything || foreign;
  shared_->everything = false;
  return out;
}

void ObjectWriteNotes::owe() {
  std::lock_guard l(shared_->mu);
  shared_->everything = true;
}

}  // namespace quorel::store
