#include "store/list_spill.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <mutex>
#include <random>

#include "protocol/error.hpp"

namespace store {

// Every spill of the process, the bytes their files hold and the budget.
struct Spills {
  std::mutex mutex;
  std::list<ListSpill*> open;
  std::uint64_t bytes = 0;
  std::uint64_t budget = kListSpillBudget;

  static Spills& get() {
    static Spills* const s = new Spills();  // lives until the process ends
    return *s;
  }

  // Cuts whole spills, the one whose reader took a piece longest ago first,
  // until `more` bytes fit or none is left to cut. Under the lock. Truncating
  // frees the disk at once and leaves the descriptor to its owner, whose next
  // read comes up short.
  void make_room(const ListSpill* asking, std::uint64_t more) {
    while (bytes + more > budget) {
      ListSpill* idlest = nullptr;
      for (ListSpill* s : open) {
        if (s == asking || !s->whole_ || s->cut_ || s->counted_ == 0) continue;
        if (idlest == nullptr || s->last_piece_ < idlest->last_piece_) idlest = s;
      }
      if (idlest == nullptr) return;
      (void)::ftruncate(idlest->fd_, 0);
      idlest->cut_ = true;
      bytes -= idlest->counted_;
      idlest->counted_ = 0;
    }
  }
};

namespace {

// An unlinked file; where the file system has no O_TMPFILE, a fresh name
// unlinked at once.
int open_unlinked(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const auto path = folder / (".list-" + std::to_string(random()) + ".tmp");
    fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::unlink(path.c_str());
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

ListSpill::ListSpill(std::filesystem::path folder) : folder_(std::move(folder)) {
  Spills& s = Spills::get();
  std::lock_guard lock(s.mutex);
  s.open.push_back(this);
}

ListSpill::~ListSpill() {
  {
    Spills& s = Spills::get();
    std::lock_guard lock(s.mutex);
    s.open.remove(this);
    s.bytes -= counted_;
  }
  if (fd_ >= 0) ::close(fd_);
}

void ListSpill::write(std::string_view text) {
  buffer_ += text;
  length_ += text.size();
  if (buffer_.size() >= kPieceBytes) flush();
}

void ListSpill::reserve(std::size_t bytes) {
  Spills& s = Spills::get();
  std::lock_guard lock(s.mutex);
  s.make_room(this, bytes);
  s.bytes += bytes;
  counted_ += bytes;
}

void ListSpill::flush() {
  if (fd_ < 0) {
    fd_ = open_unlinked(folder_);
    if (fd_ < 0) throw tavorin::Error::io(errno);
  }
  reserve(buffer_.size());
  std::string_view rest = buffer_;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw tavorin::Error::io(errno);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  buffer_.clear();
}

void ListSpill::finish() {
  if (fd_ >= 0 && !buffer_.empty()) flush();
  if (fd_ >= 0) buffer_ = std::string();
  Spills& s = Spills::get();
  std::lock_guard lock(s.mutex);
  whole_ = true;
  last_piece_ = std::chrono::steady_clock::now();
}

std::string ListSpill::piece(std::uint64_t at) {
  const std::size_t size = static_cast<std::size_t>(
      std::min<std::uint64_t>(kPieceBytes, length_ - std::min(at, length_)));
  std::string out;
  std::size_t got = 0;
  if (fd_ < 0) {
    out = buffer_.substr(static_cast<std::size_t>(std::min(at, length_)), size);
    got = out.size();
  } else {
    out.assign(size, '\0');
    while (got < size) {
      const ssize_t n = ::pread(fd_, out.data() + got, size - got, static_cast<off_t>(at + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw tavorin::Error::io(errno);
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  Spills& s = Spills::get();
  std::lock_guard lock(s.mutex);
  // A cut may land during the read: what was read is then not trusted.
  if (cut_ || got < size) throw tavorin::Error(kListCut);
  last_piece_ = std::chrono::steady_clock::now();
  return out;
}

bool ListSpill::share() {
  Spills& s = Spills::get();
  std::lock_guard lock(s.mutex);
  if (cut_) return false;
  last_piece_ = std::chrono::steady_clock::now();
  return true;
}

std::size_t ListSpill::open_count() {
  Spills& s = Spills::get();
  std::lock_guard lock(s.mutex);
  return s.open.size();
}

std::uint64_t ListSpill::bytes() {
  Spills& s = Spills::get();
  std::lock_guard lock(s.mutex);
  return s.bytes;
}

void ListSpill::set_budget(std::uint64_t bytes) {
  Spills& s = Spills::get();
  std::lock_guard lock(s.mutex);
  s.budget = bytes;
}

}  // namespace store
