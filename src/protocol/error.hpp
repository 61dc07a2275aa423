#pragma once
// The one error type of the project: a short lower-case message, optionally
// over a chain of causes. Users and peers only ever see the outermost message;
// logs and the start-up failure report show the whole chain. An error that
// ends start-up may carry a hint for the person who started the agent: the
// value at fault and what to do next, printed after the chain.
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tavorin {

class Error : public std::exception {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // An error with `message` over the given cause chain (outermost first).
  Error(std::string message, std::vector<std::string> causes, std::error_code code = {})
      : code_(code) {
    chain_.reserve(causes.size() + 1);
    chain_.push_back(std::move(message));
    for (auto& c : causes) chain_.push_back(std::move(c));
  }

  // An I/O failure: the message is the operating system's text for `code`.
  static Error io(std::error_code code);
  static Error io(int errno_value) {
    return io(std::error_code(errno_value, std::generic_category()));
  }

  // This error with `context` put over it; the old outermost message becomes the first cause.
  [[nodiscard]] Error context(std::string context) const&;
  [[nodiscard]] Error context(std::string context) &&;

  // This error with `hint` as its advice, replacing any earlier one. Set where
  // the value at fault is known; a context put over the error keeps it.
  [[nodiscard]] Error hint(std::string hint) const&;
  [[nodiscard]] Error hint(std::string hint) &&;
  // Empty when there is none.
  const std::string& hint() const noexcept { return hint_; }

  const char* what() const noexcept override { return chain_.front().c_str(); }
  const std::string& message() const noexcept { return chain_.front(); }
  // Outermost message first, then each cause.
  const std::vector<std::string>& chain() const noexcept { return chain_; }
  // The operating-system error code of the innermost I/O failure, if there was one.
  std::error_code code() const noexcept { return code_; }

  // The failure block printed when start-up ends the process ("Error: ...", the
  // causes, then "hint: ..." when there is a hint).
  std::string report() const;

 private:
  std::vector<std::string> chain_;
  std::error_code code_;
  std::string hint_;
};

// Any exception as an Error: a foreign one keeps its what() text as the message.
Error as_error(const std::exception& e);

}  // namespace tavorin
