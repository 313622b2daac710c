/*
 * Keeps stream subscriptions in a map keyed by stream id and turns batches of record changes into
 * server-sent events for those that match. Publishing does its matching under the mutex,
 * collecting event texts and the ids to close, and passes both to the server after unlocking. The
 * same mutex guards adding, removing and counting subscriptions.
 */
#include "services/cloud/realtime/change_hub.hpp"

#include <nlohmann/json.hpp>

#include "core/base/js_json.hpp"
#include "services/cloud/http/http_server.hpp"

namespace quorel::cloud {

void ChangeHub::add(std::uint64_t streamId, Subscription sub) {
  std::lock_guard<std::mutex> lock(mutex_);
  subs_[streamId] = std::move(sub);
}

void ChangeHub::remove(std::uint64_t streamId) {
  std::lock_guard<std::mutex> lock(mutex_);
  subs_.erase(streamId);
}

std::size_t ChangeHub::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return subs_.size();
}

// Optional fields are left out when empty: a delete of r1 in notes with nothing else set gives
// {"collection":"notes","action":"delete","recordId":"r1"}. A line break ends the data field, so
// the spliced record must not contain raw ones.
std::string ChangeHub::collectionChangeEvent(const ChangeEvent& e) {
  // The record's JSON is spliced in as stored: it is already the answer's exact text.
  std::string data = "{\"collection\":" + jsQuote(e.collection) + ",\"action\":" + jsQuote(e.action);
  if (!e.recordJson.empty()) data += ",\"record\":" + e.recordJson;
  data += ",\"recordId\":" + jsQuote(e.recordId);
  if (!e.workspaceId.empty()) data += ",\"workspaceId\":" + jsQuote(e.workspaceId);
  if (!e.updatedAt.empty()) data += ",\"updatedAt\":" + jsQuote(e.updatedAt);
  data += "}";
  return "event: collection_change\ndata: " + data + "\n\n";
}

void ChangeHub::publish(const std::vector<ChangeEvent>& events) {
  if (events.empty() || !server_) return;
  std::vector<std::pair<std::uint64_t, std::string>> out;
  std::vector<std::uint64_t> revoked;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (subs_.empty()) return;
    for (const auto& e : events) {
      // Each text is built on the first match and reused for the event's other subscribers, since
      // it depends on the event alone.
      std::string collectionText;
      std::string documentText;
      for (auto& [id, sub] : subs_) {
        // A member removed from a workspace stops hearing it at once.
        if (e.collection == "workspace_members" && e.action == "delete" && e.userId == sub.userId &&
            sub.workspaces.count(e.workspaceId)) {
          // The removed member's own stream does not receive this event, and it is closed only
          // when no workspace is left.
          sub.workspaces.erase(e.workspaceId);
          if (sub.workspaces.empty()) revoked.push_back(id);
          continue;
        }
        if (e.workspaceId.empty() || !sub.workspaces.count(e.workspaceId)) continue;
        if (sub.kind == Subscription::Kind::Collections) {
          if (!sub.collections.empty() && !sub.collections.count(e.collection)) continue;
          if (collectionText.empty()) collectionText = collectionChangeEvent(e);
          out.emplace_back(id, collectionText);
        } else {
          if (e.objectId != sub.objectId) continue;
          const char* name = e.collection == "ydoc_states" ? "ydoc_change"
                             : e.collection == "presence"  ? "presence_change"
                                                           : nullptr;
          if (!name) continue;
          if (documentText.empty()) {
            Json d = Json::object();
            d["objectId"] = e.objectId;
            d["id"] = e.recordId;
            d["action"] = e.action;
            d["updated_at"] = e.updatedAt;
            documentText = std::string("event: ") + name + "\ndata: " + jsStringify(d) + "\n\n";
          }
          out.emplace_back(id, documentText);
        }
      }
    }
  }
  for (auto& [id, bytes] : out) server_->sendToStream(id, std::move(bytes));
  // Closing comes last so that events collected earlier in the batch for a revoked stream are
  // handed over first.
  for (auto id : revoked) server_->closeStream(id);
}

}  // namespace quorel::cloud
