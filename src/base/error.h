// Errors are values. An Error carries a pointer to a fixed sentinel (compared by identity), its
// text, and an optional typed payload. Wrapping keeps sentinel and payload, so `Is(err, ErrX)`
// still holds after the text has grown a prefix.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace tavi {

// A fixed error identity. Define one per domain error as `inline constexpr Sentinel ErrX{"..."}`
// in the area's header; its address is what callers compare.
struct Sentinel {
  std::string_view text;
};

class Error {
 public:
  Error() = default;
  // An error of the sentinel's kind whose text is the sentinel's own.
  Error(const Sentinel& s) : sentinel_(&s), text_(s.text) {}  // NOLINT: implicit on purpose
  // An error of the sentinel's kind with its own text (typed validation errors show it as is).
  Error(const Sentinel& s, std::string text) : sentinel_(&s), text_(std::move(text)) {}
  // A plain error with no identity.
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  const Sentinel* sentinel() const { return sentinel_; }

  // A copy whose text is `text` and whose identity and payload are this error's.
  Error withText(std::string text) const {
    Error e = *this;
    e.text_ = std::move(text);
    return e;
  }

  // Attaches a typed payload (for example the details of a schedule conflict).
  template <class T>
  Error withPayload(T value) const {
    Error e = *this;
    e.payload_ = std::make_shared<Holder<T>>(std::move(value));
    return e;
  }
  template <class T>
  const T* payload() const {
    auto* h = dynamic_cast<const Holder<T>*>(payload_.get());
    return h ? &h->value : nullptr;
  }

 private:
  struct HolderBase {
    virtual ~HolderBase() = default;
  };
  template <class T>
  struct Holder final : HolderBase {
    explicit Holder(T v) : value(std::move(v)) {}
    T value;
  };

  const Sentinel* sentinel_ = nullptr;
  std::string text_;
  std::shared_ptr<const HolderBase> payload_;
};

// A value or the error that prevented it. Dropping one unread does not compile (the build turns
// unused-result warnings into errors): an ignored failure is how answers get lost.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}  // NOLINT: implicit
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// A plain error from a format ("{}" placeholders).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wraps `cause` under a new text made from a format; identity and payload stay the cause's.
// Write the cause's text into the format where it belongs: Wrapf(e, "migrasi: {}", e.text()).
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return cause.withText(fmt::format(f, std::forward<Args>(args)...));
}

// "prefix: cause".
inline Error Wrap(const Error& cause, std::string_view prefix) {
  std::string t;
  t.reserve(prefix.size() + 2 + cause.text().size());
  t.append(prefix).append(": ").append(cause.text());
  return cause.withText(std::move(t));
}

inline bool Is(const Error& e, const Sentinel& s) { return e.sentinel() == &s; }

}  // namespace tavi
