#include "agent/upgrade/failure.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/upgrade/fd.hpp"
#include "protocol/text.hpp"

namespace upgrade {

namespace {

constexpr std::size_t kMaxVersion = 80;

}  // namespace

std::optional<std::string> failure(const std::filesystem::path& data_dir) {
  const auto path = data_dir / failure_file;
  // Non-blocking: opening a FIFO for reading would otherwise wait for a writer.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  // One byte past the limit is enough to know the text is too long.
  std::string text(kMaxVersion + 1, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > kMaxVersion) return std::nullopt;
  text.resize(filled);
  if (!protocol::text::valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace upgrade
