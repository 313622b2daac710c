/*
 * Delivers named events with a JSON detail synchronously, on the thread that emits them. The
 * subscriber list sits behind a mutex that is released before any handler runs. A recorder
 * subscribes itself for its own lifetime and keeps each event's detail as JSON text, under a
 * separate mutex.
 */
#include "core/base/events.hpp"

#include <nlohmann/json.hpp>

#include "core/base/js_json.hpp"

namespace quorel {

EventBus::EventBus() = default;
EventBus::~EventBus() = default;

int EventBus::subscribe(Handler handler) {
  std::lock_guard lock(mu_);
  const int id = nextId_++;
  subs_.push_back({id, std::make_shared<Handler>(std::move(handler))});
  return id;
}

void EventBus::unsubscribe(int id) {
  std::lock_guard lock(mu_);
  std::erase_if(subs_, [id](const Sub& s) { return s.id == id; });
}

void EventBus::emit(const std::string& name, const nlohmann::ordered_json& detail) {
  // The copied shared pointers keep each handler alive and let it subscribe, unsubscribe or emit
  // without deadlocking on mu_. A handler removed after the copy can still be called once more
  // from it.
  std::vector<std::shared_ptr<Handler>> handlers;
  {
    std::lock_guard lock(mu_);
    for (const auto& s : subs_) handlers.push_back(s.handler);
  }
  for (const auto& h : handlers) {
    try {
      (*h)(name, detail);
    } catch (...) {
    }
  }
}

void EventBus::emit(const std::string& name) { emit(name, nlohmann::ordered_json()); }

EventRecorder::EventRecorder(EventBus& bus) : bus_(bus) {
  // The handler captures this, so the recorder must stay at one address and the bus must outlive
  // it.
  id_ = bus_.subscribe([this](const std::string& name, const nlohmann::ordered_json& detail) {
    std::lock_guard lock(mu_);
    events_.push_back({name, jsStringify(detail)});
  });
}
EventRecorder::~EventRecorder() { bus_.unsubscribe(id_); }

std::vector<EventRecorder::Event> EventRecorder::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::size_t EventRecorder::count(const std::string& name) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& e : events_) n += e.name == name;
  return n;
}

void EventRecorder::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

}  // namespace quorel
