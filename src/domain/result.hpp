#pragma once
// Failures are values. An Err is an immutable chain: the outermost context first, the cause last.
// Its text is every context joined by ": " in front of the cause's text, so wrapping never loses the cause,
// and a domain Error or a sentinel deep inside the chain is still found.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace hub::domain {

struct Error;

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
  // A domain error (its text is Error::Text()).
  Err(Error error);  // NOLINT: an Error converts to an Err wherever a failure is returned
  // A sentinel, recognised later by identity.
  Err(const Sentinel& sentinel);  // NOLINT

  // "context: " + this error's text; the cause stays reachable.
  [[nodiscard]] Err wrap(std::string context) const;
  // The first domain Error along the chain, or nullptr.
  [[nodiscard]] const Error* as_error() const;
  // True when the sentinel is anywhere along the chain.
  [[nodiscard]] bool is(const Sentinel& s) const;
  // The whole text: contexts, then the cause.
  [[nodiscard]] std::string text() const;

 private:
  struct Node;
  explicit Err(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T = void>
using Result = std::expected<T, Err>;

// A failure as a Result of any type: `return Fail("…")` or `return Fail(NewError(code))`.
inline std::unexpected<Err> Fail(Err e) { return std::unexpected<Err>(std::move(e)); }
inline std::unexpected<Err> Fail(std::string message) { return std::unexpected<Err>(Err(std::move(message))); }
inline std::unexpected<Err> Fail(const char* message) { return std::unexpected<Err>(Err(std::string(message))); }

}  // namespace hub::domain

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
