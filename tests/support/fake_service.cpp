#include "support/fake_service.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace tablora::testing {

FakeService::FakeService() {
  answer(200, "{}");
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_.Get(".*", h);
  server_.Post(".*", h);
  server_.Put(".*", h);
  server_.Delete(".*", h);
  server_.Patch(".*", h);
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so a quick teardown would hang.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService() {
  server_.stop();
  thread_.join();
}

void FakeService::answer(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void FakeService::answer(int status, std::string body, std::string contentType) {
  answer([=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, contentType.c_str());
  });
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeService::handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest r{req.method, req.target, {}, req.body};
  for (const auto& [name, value] : req.headers) {
    std::string lower = name;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    r.headers[lower] = value;
  }
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(r));
    handler = handler_;
  }
  handler(req, res);
}

}  // namespace tablora::testing
