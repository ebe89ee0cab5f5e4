#include "base/failure.hpp"

#include <optional>
#include <utility>

namespace tablora {

struct Failure::Node {
  std::string text;              // plain text, or the prefix of a wrapping node
  std::optional<Error> error;    // set for a structured cause
  std::shared_ptr<Node> cause;   // set for a wrapping node
};

Failure Failure::plain(std::string text) {
  return Failure(std::make_shared<Node>(Node{std::move(text), std::nullopt, nullptr}));
}

Failure Failure::structured(Error e) {
  return Failure(std::make_shared<Node>(Node{"", std::move(e), nullptr}));
}

Failure Failure::wrap(std::string_view doing) const {
  return Failure(std::make_shared<Node>(Node{std::string(doing), std::nullopt, node_}));
}

std::string Failure::text() const {
  std::string out;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->error) return out + n->error->Message;
    out += n->text;
    if (n->cause) out += ": ";
  }
  return out;
}

const Error* Failure::findError() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get())
    if (n->error) return &*n->error;
  return nullptr;
}

Error* Failure::findError() { return const_cast<Error*>(std::as_const(*this).findError()); }

bool Failure::is(const Failure& sentinel) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get())
    if (n == sentinel.node_.get()) return true;
  return false;
}

}  // namespace tablora
