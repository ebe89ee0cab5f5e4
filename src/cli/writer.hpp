#pragma once
// Where the program's output goes: a file descriptor in the process, a string in tests.
// A failed write is its reason as plain text: it is reported on standard error as it is,
// never as a structured error (the output it would have gone to is what failed).

#include <expected>
#include <string>
#include <string_view>

namespace tablora {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `text` or fails with a readable reason.
  virtual std::expected<void, std::string> write(std::string_view text) = 0;
};

class FdWriter : public Writer {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  std::expected<void, std::string> write(std::string_view text) override;

 private:
  int fd_;
  std::string name_;
};

class StringWriter : public Writer {
 public:
  std::expected<void, std::string> write(std::string_view text) override {
    text_ += text;
    return {};
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace tablora
