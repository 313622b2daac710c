// The change stream seen by a second client: a raw connection reading server-sent events.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "services/cloud/testing/cloud_service_process.hpp"
#include "services/cloud/tests/api_client.hpp"

using namespace quorel::cloud;
using namespace quorel::cloud::test;

namespace {

// Works on a bare socket so that a test can read events as they arrive and notice the server
// closing the stream. Bytes collect in buf_; status() must run first, because it cuts the HTTP
// head off and leaves buf_ at the first event for next().
class EventReader {
 public:
  EventReader(int port, const std::string& target, const std::string& token) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n";
    if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
    req += "\r\n";
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~EventReader() { ::close(fd_); }

  // The status line's code, after the head arrived.
  int status(int timeoutMs = 5000) {
    // The head may come in several pieces, so reading goes on until its blank line is there. The
    // timeout applies to each read, not to the whole wait, and 0 stands for a timeout or a closed
    // connection.
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!fill(timeoutMs)) return 0;
    }
    // "HTTP/1.1 " is nine characters long, so the code starts at offset 9, and atoi stops at the
    // space after it.
    const auto code = std::atoi(buf_.c_str() + 9);
    head_ = buf_.substr(0, buf_.find("\r\n\r\n") + 4);
    // Only the head is removed; event bytes that came in the same read stay for next().
    buf_.erase(0, head_.size());
    return code;
  }
  const std::string& head() const { return head_; }
  std::string rest() { return buf_; }

  // The next "event: NAME" block's data, skipping comments; empty on timeout or close.
  std::pair<std::string, J> next(int timeoutMs = 5000) {
    // One deadline covers the whole call, so a run of comment blocks cannot keep extending the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto end = buf_.find("\n\n");
      if (end != std::string::npos) {
        const auto block = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        std::string name, data;
        std::size_t pos = 0;
        while (pos < block.size()) {
          auto nl = block.find('\n', pos);
          if (nl == std::string::npos) nl = block.size();
          const auto line = block.substr(pos, nl - pos);
          if (line.rfind("event: ", 0) == 0) name = line.substr(7);
          if (line.rfind("data: ", 0) == 0) data = line.substr(6);
          pos = nl + 1;
        }
        // A block without an event name, such as a comment, is already out of the buffer here, and
        // the loop looks at the following one. Named blocks must carry JSON data, or the parse
        // throws.
        if (!name.empty()) return {name, J::parse(data)};
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0 || !fill(static_cast<int>(left))) return {"", J()};
    }
  }
  bool closedWithin(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Polls in slices of at most 100 ms and throws away what it reads, so events still under way
    // do not count as a close. Those bytes are lost to next(), which makes this the last check to
    // run on a stream.
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char b[4096];
        if (::recv(fd_, b, sizeof b, 0) <= 0) return true;
      }
    }
    return false;
  }

 private:
  // Does one poll and one read of up to 4096 bytes. Timeout, error and an orderly close all give
  // false, so callers cannot tell them apart.
  bool fill(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char b[4096];
    const auto n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
  std::string head_;
};

std::string email(const char* p) { return std::string(p) + std::to_string(::getpid()) + "@example.test"; }

}  // namespace

TEST(CloudServiceRealtime, StreamSeesAnotherClientsCreateUpdateDelete) {
  CloudServiceProcess svc;
  Api writer(svc.port()), reader(svc.port()), outsider(svc.port());
  writer.signUp(email("writer"));
  reader.signUp(email("reader"));
  outsider.signUp(email("outsider"));
  const auto ws = writer.workspace("wsrealtime00001");
  const auto other = outsider.workspace("wsrealtime00002");
  // The reader has to be a member before it opens the stream; line by line below, a user outside
  // the workspace gets 403.
  writer.create("workspace_members", J{{"workspace_id", ws}, {"user_id", reader.userId}, {"role", "editor"}});

  const std::string target = "/api/realtime/collection-changes?workspace_id=" + ws + "&collections=objects,object_types,object_properties,content";
  EventReader stream(svc.port(), target, reader.token);
  ASSERT_EQ(stream.status(), 200);
  EXPECT_NE(stream.head().find("text/event-stream"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  auto created = writer.create("objects", J{{"workspace_id", ws}, {"title", "one"}});
  const auto id = created.body["id"].get<std::string>();
  // These two writes sit between the create and the update. If either reached the stream, it would
  // take the place of e2 or e3 and their action checks would fail.
  outsider.create("objects", J{{"workspace_id", other}, {"title", "elsewhere"}});   // another workspace
  writer.create("task_lists", J{{"workspace_id", ws}, {"name", "not asked for"}});   // another collection
  writer.patch("/api/collections/objects/records/" + id, J{{"title", "two"}});
  writer.del("/api/collections/objects/records/" + id);

  auto e1 = stream.next();
  ASSERT_EQ(e1.first, "collection_change");
  EXPECT_EQ(e1.second["collection"], "objects");
  EXPECT_EQ(e1.second["action"], "create");
  EXPECT_EQ(e1.second["record"], created.body);
  EXPECT_EQ(e1.second["workspaceId"], ws);
  auto e2 = stream.next();
  EXPECT_EQ(e2.second["action"], "update");
  EXPECT_EQ(e2.second["record"]["title"], "two");
  EXPECT_EQ(e2.second["updatedAt"], e2.second["record"]["updated"]);
  auto e3 = stream.next();
  EXPECT_EQ(e3.second["action"], "delete");
  EXPECT_EQ(e3.second["recordId"], id);
  EXPECT_EQ(stream.next(300).first, "");  // nothing else arrived

  // The token may come in the query; without one, or for a workspace one is not in, no stream.
  EventReader viaQuery(svc.port(), target + "&access_token=" + reader.token, "");
  EXPECT_EQ(viaQuery.status(), 200);
  EventReader anonymous(svc.port(), target, "");
  EXPECT_EQ(anonymous.status(), 401);
  EventReader foreign(svc.port(), "/api/realtime/collection-changes?workspace_id=" + other, reader.token);
  EXPECT_EQ(foreign.status(), 403);

  // A member removed from the workspace stops hearing it: the stream ends.
  auto row = writer.list("workspace_members", "user_id = \"" + reader.userId + "\"");
  // The reader belongs to one workspace only, so the first row found is its membership of ws.
  writer.del("/api/collections/workspace_members/records/" + row.body["items"][0]["id"].get<std::string>());
  EXPECT_TRUE(stream.closedWithin(3000));
}

TEST(CloudServiceRealtime, ManyIdleStreamsAndConnectionsHoldNoWorker) {
  // Eight workers (the launcher's setting) and far more open streams and idle connections:
  // requests are still answered at once.
  CloudServiceProcess svc;
  Api api(svc.port());
  api.signUp(email("many"));
  const auto ws = api.workspace("wsmanystreams01");
  std::vector<std::unique_ptr<EventReader>> streams;
  // The streams open after the workspace was set up, so the first event each of them sees is the
  // "fan-out" object.
  for (int i = 0; i < 64; ++i) {
    streams.push_back(std::make_unique<EventReader>(svc.port(), "/api/realtime/collection-changes?workspace_id=" + ws, api.token));
  }
  for (auto& s : streams) ASSERT_EQ(s->status(), 200);
  std::vector<std::unique_ptr<Api>> idle;
  for (int i = 0; i < 32; ++i) {
    idle.push_back(std::make_unique<Api>(svc.port()));
    EXPECT_EQ(idle.back()->get("/health").status, 200);  // the connection stays open, idle
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto r = api.create("objects", J{{"workspace_id", ws}, {"title", "fan-out"}});
  ASSERT_EQ(r.status, 200);
  // If an open stream held a worker, 64 of them would occupy all eight and this create would wait
  // far beyond a second.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  for (auto& s : streams) EXPECT_EQ(s->next().second["record"]["title"], "fan-out");
}
