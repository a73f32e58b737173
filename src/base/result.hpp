#pragma once
// Failures are values. An Err is an immutable chain: the outermost context first, the cause last.
// Its text is every context joined by ": " in front of the cause's text, so wrapping never loses the cause,
// and a record or a sentinel deep inside the chain is still found.
//
// This room knows nothing of the hub: the domain's error record travels in a chain as a carried record
// (Err::Carrying, Err::Find), so every component can fail with it without this header naming it.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace hub::base {

// A fixed failure known by identity, like "no rows": compare with Err::is, never by text.
class Sentinel {
 public:
  explicit constexpr Sentinel(std::string_view text) : text_(text) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

class Err {
 public:
  // A plain message.
  explicit Err(std::string message);
  // A sentinel, recognised later by identity.
  Err(const Sentinel& sentinel);  // NOLINT: a sentinel converts to an Err wherever a failure is returned

  // A failure that carries a record of the caller's type; text is the failure's text. Find<R> finds it again.
  template <class R>
  static Err Carrying(R record, std::string text) {
    return Err(std::make_shared<const R>(std::move(record)), &kTypeTag<R>, std::move(text));
  }

  // "context: " + this error's text; the cause stays reachable.
  [[nodiscard]] Err wrap(std::string context) const;
  // The first record of type R carried along the chain, or nullptr.
  template <class R>
  [[nodiscard]] const R* Find() const {
    return static_cast<const R*>(find(&kTypeTag<R>));
  }
  // True when the sentinel is anywhere along the chain.
  [[nodiscard]] bool is(const Sentinel& s) const;
  // The whole text: contexts, then the cause.
  [[nodiscard]] std::string text() const;

 private:
  struct Node;
  // One object per carried type; its address tells the types apart without run-time type information.
  template <class R>
  static constexpr char kTypeTag = 0;

  explicit Err(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  Err(std::shared_ptr<const void> record, const void* tag, std::string text);
  const void* find(const void* tag) const;

  std::shared_ptr<const Node> node_;
};

template <class T = void>
using Result = std::expected<T, Err>;

// A failure as a Result of any type: `return Fail("…")` or `return Fail(NewError(code))`.
inline std::unexpected<Err> Fail(Err e) { return std::unexpected<Err>(std::move(e)); }
inline std::unexpected<Err> Fail(std::string message) { return std::unexpected<Err>(Err(std::move(message))); }
inline std::unexpected<Err> Fail(const char* message) { return std::unexpected<Err>(Err(std::string(message))); }

}  // namespace hub::base

// Propagates a failure from a Result expression; yields its value otherwise (GNU statement expression).
#define TRY(expr)                                                        \
  ({                                                                     \
    auto&& try_r_ = (expr);                                              \
    if (!try_r_) return std::unexpected(std::move(try_r_).error());      \
    std::move(try_r_).value();                                           \
  })

// Propagates with context: the failure becomes "context: cause".
#define TRY_WRAP(expr, context)                                          \
  ({                                                                     \
    auto&& try_r_ = (expr);                                              \
    if (!try_r_) return std::unexpected(try_r_.error().wrap(context));   \
    std::move(try_r_).value();                                           \
  })
