#include "protocol/error.hpp"

#include <cstdio>
#include <cstring>

#include "protocol/text.hpp"

namespace tavorin {

namespace {

// The system's own text for `code` as it stands (first letter kept, "End of
// file"), with the number for system codes: "No such file or directory (os error 2)".
std::string os_text(std::error_code code) {
  std::string text = code.message();
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    text += " (os error " + std::to_string(code.value()) + ")";
  }
  return text;
}

}  // namespace

Error Error::io(std::error_code code) {
  return Error(os_text(code), {}, code);
}

Error Error::context(std::string context) const& {
  Error copy(*this);
  return std::move(copy).context(std::move(context));
}

Error Error::context(std::string context) && {
  chain_.insert(chain_.begin(), std::move(context));
  return std::move(*this);
}

Error Error::hint(std::string hint) const& {
  Error copy(*this);
  return std::move(copy).hint(std::move(hint));
}

Error Error::hint(std::string hint) && {
  hint_ = std::move(hint);
  return std::move(*this);
}

namespace {

// Escaped for the terminal (a cause may quote a peer's or a damaged row's text);
// continuation lines of a cause line up under its first line.
std::string indent_continuations(const std::string& raw, size_t width) {
  const std::string text = protocol::text::escaped(raw, true);
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(width, ' ');
  }
  return out;
}

}  // namespace

std::string Error::report() const {
  std::string out = "Error: " + indent_continuations(chain_.front(), 0) + "\n";
  if (chain_.size() > 1) out += "\nCaused by:\n";
  if (chain_.size() == 2) {
    out += "    " + indent_continuations(chain_[1], 4) + "\n";
  } else {
    for (size_t i = 1; i < chain_.size(); ++i) {
      char number[32];
      std::snprintf(number, sizeof number, "%5zu: ", i - 1);
      out += number + indent_continuations(chain_[i], 7) + "\n";
    }
  }
  // After the block whose format is fixed, in the manner of other command-line tools.
  if (!hint_.empty()) out += "hint: " + indent_continuations(hint_, 6) + "\n";
  return out;
}

Error as_error(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return *err;
  return Error(e.what());
}

}  // namespace tavorin
