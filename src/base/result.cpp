/*
 * Builds and walks the linked chain behind an Err. Each wrap puts a new node in front of the
 * existing one, and nodes do not change once built, so copies of an Err share them. The lookups
 * and the text follow the cause pointers from the outermost node inwards.
 */
#include "base/result.hpp"

#include <variant>

namespace hub::base {

struct Err::Node {
  // A carried record with its text.
  struct Carried {
    std::shared_ptr<const void> record;
    const void* tag;
    std::string text;
  };
  // Exactly one of: a context over a cause, a plain message, a carried record, a sentinel.
  std::string context;
  // Null at the end of the chain; text() tells a context from a leaf by this pointer.
  std::shared_ptr<const Node> cause;
  std::variant<std::monostate, std::string, Carried, const Sentinel*> leaf;
};

Err::Err(std::string message) : node_(std::make_shared<Node>(Node{{}, nullptr, std::move(message)})) {}
Err::Err(const Sentinel& sentinel) : node_(std::make_shared<Node>(Node{{}, nullptr, &sentinel})) {}
Err::Err(std::shared_ptr<const void> record, const void* tag, std::string text)
    : node_(
          std::make_shared<Node>(Node{{}, nullptr, Node::Carried{std::move(record), tag, std::move(text)}})) {
}

Err Err::wrap(std::string context) const {
  return Err(std::make_shared<const Node>(Node{std::move(context), node_, std::monostate{}}));
}

// The record stays owned by its node, so the returned pointer must not outlive the chain.
const void* Err::find(const void* tag) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (auto* c = std::get_if<Node::Carried>(&n->leaf); c && c->tag == tag) return c->record.get();
  }
  return nullptr;
}

// Compares addresses, so two sentinels with equal text stay different.
bool Err::is(const Sentinel& s) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (auto* p = std::get_if<const Sentinel*>(&n->leaf); p && *p == &s) return true;
  }
  return false;
}

// A "disk full" message wrapped with "copy" and then "backup" reads "backup: copy: disk full".
std::string Err::text() const {
  std::string out;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->cause) {
      out += n->context;
      out += ": ";
    } else if (auto* m = std::get_if<std::string>(&n->leaf)) {
      out += *m;
    } else if (auto* c = std::get_if<Node::Carried>(&n->leaf)) {
      out += c->text;
    } else if (auto* p = std::get_if<const Sentinel*>(&n->leaf)) {
      out += (*p)->text();
    }
  }
  return out;
}

}  // namespace hub::base
