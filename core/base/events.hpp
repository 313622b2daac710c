#pragma once
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorel {

// The engine's event bus: events named like the page's ("quorel:objectsChanged",
// "storage") with a JSON detail (null for plain events). The bridge subscribes and
// forwards every event to the page, which dispatches the same DOM event.
class EventBus {
 public:
  using Handler = std::function<void(const std::string& name, const nlohmann::ordered_json& detail)>;

  EventBus();
  ~EventBus();

  int subscribe(Handler handler);
  void unsubscribe(int id);

  // Calls every subscriber on the calling thread. A throwing subscriber is skipped;
  // the emitter never fails because of a listener.
  void emit(const std::string& name, const nlohmann::ordered_json& detail);
  void emit(const std::string& name);

 private:
  struct Sub {
    int id;
    std::shared_ptr<Handler> handler;
  };
  std::mutex mu_;
  std::vector<Sub> subs_;
  int nextId_ = 1;
};

// Records every event; for tests and diagnostics.
class EventRecorder {
 public:
  explicit EventRecorder(EventBus& bus);
  ~EventRecorder();
  struct Event {
    std::string name;
    std::string detailJson;
  };
  std::vector<Event> events() const;
  std::size_t count(const std::string& name) const;
  void clear();

 private:
  EventBus& bus_;
  int id_;
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace quorel
