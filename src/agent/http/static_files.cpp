#include "agent/http/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>

#include "agent/http/answers.hpp"
#include "agent/http/extract.hpp"
#include "protocol/text.hpp"

namespace http {

namespace fs = std::filesystem;

namespace {

// Files up to this size go out in one piece; larger ones are streamed.
constexpr std::uint64_t kWholeFileLimit = 256 * 1024;
constexpr std::size_t kPieceSize = 64 * 1024;

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

constexpr std::array<ContentType, 30> kContentTypes{{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"txt", "text/plain; charset=utf-8"},
    {"xml", "text/xml; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/x-icon"},
    {"bmp", "image/bmp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"zip", "application/zip"},
}};

class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() { ::close(fd_); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Reads up to `n` bytes; an empty text at the end of the file.
  std::string read(std::size_t n) {
    std::string out(n, '\0');
    for (;;) {
      const ssize_t got = ::read(fd_, out.data(), n);
      if (got >= 0) {
        out.resize(static_cast<std::size_t>(got));
        return out;
      }
      if (errno != EINTR) throw tavorin::Error::io(errno);
    }
  }

 private:
  int fd_;
};

struct Found {
  std::shared_ptr<File> file;
  std::uint64_t size = 0;
  std::string name;
};

bool inside(const fs::path& base, const fs::path& target) {
  auto [b, t] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  return b == base.end();
}

// The web folder with its canonical form, resolved once it exists. Resolving
// from the remembered form and checking against it cannot lead outside it, even
// if links above the folder change later.
class WebRoot {
 public:
  explicit WebRoot(fs::path path) : path_(std::move(path)) {}

  std::optional<fs::path> base() const {
    std::lock_guard lock(mutex_);
    if (!base_) {
      std::error_code ec;
      fs::path resolved = fs::canonical(path_, ec);
      if (ec) return std::nullopt;
      base_ = std::move(resolved);
    }
    return base_;
  }

 private:
  fs::path path_;
  mutable std::mutex mutex_;
  mutable std::optional<fs::path> base_;
};

// Walks `relative` (plain names only) down from the canonical `base`. A component
// that is a symbolic link is resolved in full, so a link may point anywhere
// inside the folder but never out of it; plain components need one lstat each.
std::optional<fs::path> resolve_inside(const fs::path& base, const fs::path& relative) {
  fs::path current = base;
  for (const fs::path& part : relative) {
    current /= part;
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      current = fs::canonical(current, ec);
      if (ec || !inside(base, current)) return std::nullopt;
    }
  }
  return current;
}

// Why no file was found: none is there, or the agent is out of descriptors or
// memory, which must not tell the page that its file is missing.
enum class Miss { absent, busy };

bool out_of_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM;
}

// Opens a regular file, or a directory's "index.html" when `relative` names a
// directory. The last component is opened without following links (it has just
// been resolved), and non-blocking, so a named pipe cannot stall the open.
std::optional<Found> find_file(const WebRoot& root, const fs::path& relative, bool names_directory,
                               Miss& miss) {
  miss = Miss::absent;
  const auto base = root.base();
  if (!base) return std::nullopt;
  fs::path wanted = relative;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto target = resolve_inside(*base, wanted);
    if (!target) return std::nullopt;
    const int fd = ::open(target->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      if (out_of_resources(errno)) miss = Miss::busy;
      return std::nullopt;
    }
    auto file = std::make_shared<File>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode) && attempt == 0) {
      wanted /= "index.html";
      continue;
    }
    if (!S_ISREG(st.st_mode) || (names_directory && attempt == 0)) return std::nullopt;
    return Found{std::move(file), static_cast<std::uint64_t>(st.st_size),
                 target->filename().string()};
  }
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> next_piece(std::shared_ptr<File> file,
                                                       std::shared_ptr<std::uint64_t> left) {
  if (*left == 0) co_return std::nullopt;
  std::string piece =
      file->read(static_cast<std::size_t>(std::min<std::uint64_t>(*left, kPieceSize)));
  // A file that shrank under us cannot keep the promised length: end the connection.
  if (piece.empty()) throw tavorin::Error("file changed while it was sent");
  *left -= piece.size();
  co_return piece;
}

asio::awaitable<Response> serve(std::shared_ptr<const WebRoot> root, Request& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    Response r = Rejection(405).answer();
    r.headers.add("allow", "GET, HEAD");
    co_return r;
  }
  const std::string_view path = request.path();
  const auto relative = static_relative_path(path);
  // Answered, not thrown: a missing file is common and must stay cheap.
  if (!relative) co_return Rejection(404).answer();
  Miss miss = Miss::absent;
  auto found = find_file(*root, *relative, path.ends_with('/'), miss);
  if (!found) co_return Rejection(miss == Miss::busy ? 503 : 404).answer();

  Response r;
  r.headers.add("content-type", std::string(content_type_for(found->name)));
  if (request.method == "GET" && found->size <= kWholeFileLimit) {
    r.body = found->file->read(static_cast<std::size_t>(found->size));
    // A short read is not the end of the file: keep reading up to the size fstat gave.
    while (r.body.size() < found->size) {
      std::string more = found->file->read(static_cast<std::size_t>(found->size - r.body.size()));
      if (more.empty()) throw tavorin::Error("file changed while it was sent");
      r.body += more;
    }
    co_return r;
  }
  auto left = std::make_shared<std::uint64_t>(found->size);
  r.stream_length = found->size;
  r.stream = [file = found->file, left] { return next_piece(file, left); };
  co_return r;
}

}  // namespace

std::string_view content_type_for(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view ext = file_name.substr(dot + 1);
  for (const ContentType& c : kContentTypes)
    if (iequals(c.extension, ext)) return c.type;
  return "application/octet-stream";
}

std::optional<fs::path> static_relative_path(std::string_view raw_path) {
  if (raw_path.empty() || raw_path.front() != '/') return std::nullopt;
  // An encoded separator would turn one segment into several after decoding.
  for (std::size_t i = 0; i + 2 < raw_path.size(); ++i) {
    if (raw_path[i] != '%') continue;
    const std::string_view esc = raw_path.substr(i + 1, 2);
    if (iequals(esc, "2f") || iequals(esc, "5c")) return std::nullopt;
  }
  const auto decoded = percent_decode(raw_path);
  if (!decoded || !protocol::text::valid_utf8(*decoded)) return std::nullopt;
  if (decoded->find('\0') != std::string::npos || decoded->find('\\') != std::string::npos)
    return std::nullopt;

  fs::path out;
  std::string_view rest = *decoded;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return std::nullopt;
    out /= fs::path(std::string(segment));
  }
  return out;
}

Handler static_files(fs::path web_dir) {
  auto root = std::make_shared<const WebRoot>(std::move(web_dir));
  return [root](Request& request) { return serve(root, request); };
}

}  // namespace http
