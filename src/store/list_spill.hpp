#pragma once
// The text of one list answer, written whole while its snapshot is open and
// read back piece by piece after the snapshot has closed: a reader that takes
// a piece every minute holds this, never a read transaction of the store.
// Once whole, the text may have several readers, each at its own place.
//
// A text of at most one piece stays in memory (no more than the piece an
// answer being sent holds anyway). A longer one goes to an unlinked file in
// the given folder (O_TMPFILE, close-on-exec), so its disk is given back when
// the spill goes, whatever stopped the answer, and nothing is left to sweep.
//
// Bounds: the files of all spills of the process count against one budget
// (kListSpillBudget). A spill that needs more than is left first cuts the
// whole spills whose readers have gone longest without taking a piece, until
// it fits (a spill's readers count by the one that took a piece last); their
// answers end with "list answer cut to make room for another"
// (the server closes such a connection: the length it declared is not met).
// Only a spill still being written may take the total past the budget, when
// no whole spill is left to cut: a list longer than the budget still answers.
//
// Threading: one thread at a time uses a spill (the store worker does); the
// budget and cuts are shared by every thread under one lock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace store {

inline constexpr const char* kListCut = "list answer cut to make room for another";
inline constexpr std::uint64_t kListSpillBudget = 1024ull * 1024 * 1024;

class ListSpill {
 public:
  static constexpr std::size_t kPieceBytes = 1024 * 1024;

  // Creates nothing until the text outgrows one piece.
  explicit ListSpill(std::filesystem::path folder);
  // Gives the file and its place in the budget back.
  ~ListSpill();
  ListSpill(const ListSpill&) = delete;
  ListSpill& operator=(const ListSpill&) = delete;

  // Appends to the text. Throws the system error of a failed write.
  void write(std::string_view text);
  // The text is whole: from now on it is read, and may be cut.
  void finish();
  std::uint64_t length() const { return length_; }
  // The piece of the whole text that starts at `at`, at most kPieceBytes;
  // empty from the end on. Throws kListCut once cut, or the system error of a
  // failed read.
  std::string piece(std::uint64_t at);
  // A further reader of the whole text: false once it was cut, else it counts
  // as a piece taken now.
  bool share();

  // For tests: the spills of the process, the bytes their files hold, and
  // the budget (kListSpillBudget unless set).
  static std::size_t open_count();
  static std::uint64_t bytes();
  static void set_budget(std::uint64_t bytes);

 private:
  friend struct Spills;
  void flush();
  void reserve(std::size_t bytes);

  std::filesystem::path folder_;
  int fd_ = -1;
  std::string buffer_;  // not yet in the file, or the whole text of a short list
  std::uint64_t length_ = 0;
  // Under the budget's lock.
  std::uint64_t counted_ = 0;
  bool whole_ = false;
  bool cut_ = false;
  std::chrono::steady_clock::time_point last_piece_{};
};

}  // namespace store
