// The exchange over scripted connections whose bytes the fuzzer writes: two exchanges on
// a kept connection and a second connection for a retry. Each ends with an answer or a
// clean failure; the reader holds no more than its bounds allow; and a request that is
// not idempotent is never written twice.
//
// Input: a byte for the read size, a byte for the second request's method and whether
// the server closes idle connections, then up to three replies separated by "\xff\xfe":
// the first connection's two, and the second connection's.
#include "fuzz/fuzz.hpp"
#include "support/memory_transport.hpp"

#include <chrono>
#include <string>
#include <string_view>

using namespace tablora;
using tablora::fuzz::require;

namespace {

// Small bounds, so that the fuzzer reaches each of them with short inputs.
constexpr transport::AnswerLimits kLimits{.head = 1024, .chunkLine = 64, .interim = 3};
constexpr const char* kMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"};

std::vector<std::string> replies(std::string_view rest) {
  std::vector<std::string> out;
  while (out.size() < 2) {
    std::size_t mark = rest.find("\xff\xfe");
    if (mark == std::string_view::npos) break;
    out.emplace_back(rest.substr(0, mark));
    rest.remove_prefix(mark + 2);
  }
  out.emplace_back(rest);
  return out;
}

struct Sink {
  int status = 0;
  std::size_t body = 0;
};

std::string exchange(transport::Transport& t, const char* method, Sink& sink) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const bool withBody = std::string_view(method) != "GET" && std::string_view(method) != "HEAD";
  transport::Request r{.host = "api.example.com", .port = 80, .method = method, .target = "/", .deadline = deadline};
  if (withBody) r.body = "{}";
  transport::Sink s{.status = [&sink](int code, std::string_view) { sink.status = code; },
                    .body = [&sink](std::string_view piece) {
                      sink.body += piece.size();
                      return true;
                    }};
  transport::Step done = t.exchange(r, s);
  return done ? "" : done.error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = data[0] == 0 ? std::size_t{1} << 20 : data[0];
  const char* method = kMethods[(data[1] & 0x7F) % std::size(kMethods)];
  const bool closesWhenIdle = (data[1] & 0x80) != 0;
  std::vector<std::string> r = replies(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));
  std::deque<testing::ServerScript> scripts{{{r[0]}, closesWhenIdle}};
  if (r.size() > 1) scripts.front().replies.push_back(r[1]);
  if (r.size() > 2) scripts.push_back({{r[2]}});

  testing::WireRecord wire;
  transport::Transport t(std::make_unique<testing::MemoryDialer>(std::move(scripts), wire, [piece] { return piece; }), kLimits);
  for (const char* m : {"GET", method}) {
    Sink sink;
    std::string why = exchange(t, m, sink);
    require(why.empty() || why.starts_with("read the answer from api.example.com: ") ||
                why.starts_with("send the request to api.example.com: ") || why.starts_with("connect to "),
            "an exchange ends with an answer or a failure that says what failed");
    require(!why.empty() || sink.status / 100 != 1, "an interim answer is never the answer");
  }
  // Each buffer the reader held is bounded by the limits and one read's room.
  require(t.peakAnswerBytes() <= 256 * 1024, "the reader holds what its bounds allow");
  if (!transport::isIdempotent(method))
    require(wire.requestsStartingWith(method) <= 1, "a request that is not idempotent goes out at most once");
  require(wire.requestsStartingWith("GET") <= (std::string_view(method) == "GET" ? 3 : 1), "a GET goes out again at most once");
  return 0;
}
