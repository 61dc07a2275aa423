#include "agent/mobile/exchange.hpp"

#include <algorithm>
#include <exception>
#include <numeric>
#include <span>
#include <string>
#include <utility>

#include "agent/files/durable.hpp"
#include "agent/files/partial.hpp"
#include "agent/files/primitives.hpp"
#include "agent/http/answers.hpp"
#include "agent/http/file_body.hpp"
#include "agent/http/multipart.hpp"
#include "agent/mobile/draft.hpp"
#include "agent/mobile/error.hpp"
#include "agent/mobile/mobile.hpp"
#include "agent/state/state.hpp"
#include "protocol/ids.hpp"
#include "protocol/json.hpp"
#include "runtime/blocking.hpp"
#include "runtime/pool.hpp"
#include "runtime/race.hpp"

namespace mobile {

namespace {

namespace asio = boost::asio;

// What the body reading leaves besides the draft (synced and closed): the
// file's safe name and size.
struct Received {
  std::string name;
  std::uint64_t size = 0;
};

// The checks made before the body is read and again after it: the session is
// live, the cookie (when asked for) is the browser's, the browser is approved.
// The caller holds `data`.
void check_admitted(const Session& session, const SessionData& data, const http::Headers* cookie) {
  if (!session.live()) throw errors::kEnded;
  if (cookie) session.authorize_browser(*cookie, data.phase);
  if (!data.phase.approved()) throw errors::kNeedsApproval;
}

// The admission checks alone, under `data`.
asio::awaitable<void> check_admitted(Session& session, const http::Headers* cookie) {
  auto data = co_await session.data.lock();
  check_admitted(session, *data, cookie);
}

// The largest size the next file may have; throws the admission failures.
asio::awaitable<std::uint64_t> admit(Session& session, const http::Headers* cookie) {
  auto data = co_await session.data.lock();
  check_admitted(session, *data, cookie);
  if (data->files.size() >= kMaxFiles) throw errors::kFileCount;
  const std::uint64_t stored =
      std::accumulate(data->files.begin(), data->files.end(), std::uint64_t{0},
                      [](std::uint64_t sum, const StoredFile& file) { return sum + file.size; });
  co_return std::min(session.max_file_size, stored >= kSizeCap ? 0 : kSizeCap - stored);
}

// Reading failures of the body as the answer gives them: the file's own I/O
// failures are already `MobileError`s; anything else broke the body.
[[noreturn]] void rethrow_reading(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const MobileError&) {
    throw;
  } catch (const std::exception& e) {
    throw multipart_error(e);
  }
}

// Blocking file work on the pool; its failure is the answer's I/O failure.
template <typename F>
asio::awaitable<void> on_pool(F work) {
  try {
    co_await runtime::run_blocking(runtime::blocking_pool(), std::move(work));
  } catch (const std::exception& e) {
    throw MobileError::io(e);
  }
}

// The one "file" field of the body into the draft. The draft is created (into
// `draft`, which the caller holds) only once the field is known, so a body that
// is refused at its first field leaves nothing to delete.
asio::awaitable<Received> read_file(http::MultipartReader& reader, const std::filesystem::path& dir,
                                    std::string base, std::uint64_t limit, TemporaryPath& draft) {
  const std::optional<http::MultipartField> field = co_await reader.next_field();
  if (!field || field->name != "file") throw errors::kOneFile;
  Received out;
  out.name = protocol::safe_name(field->filename.value_or("download"));

  Draft created;
  try {
    created = co_await write_draft(dir, std::move(base));
  } catch (const std::exception& e) {
    throw MobileError::io(e);
  }
  draft = std::move(created.path);
  files::File& file = created.file;

  std::optional<std::string> piece = co_await reader.next_piece();
  while (piece) {
    if (piece->size() > limit - out.size) throw errors::kTooLarge;
    const auto bytes =
        std::span(reinterpret_cast<const std::uint8_t*>(piece->data()), piece->size());
    const std::uint64_t at = out.size;
    const auto write = [&] { files::write_at(file, at, bytes); };
    co_await on_pool(write);
    out.size += piece->size();
    piece = co_await reader.next_piece();
  }
  if (co_await reader.next_field()) throw errors::kOneFile;
  const auto seal = [&] {
    files::sync(file);
    file = files::File();
  };
  co_await on_pool(seal);
  co_return out;
}

// The body read, raced against the session's end. On any failure the draft is
// deleted before the error leaves.
asio::awaitable<Received> read_body(Session& session, http::Request& request,
                                    const std::string& boundary, const std::filesystem::path& dir,
                                    std::string base, std::uint64_t limit, TemporaryPath& draft) {
  http::MultipartReader reader(boundary, request);
  std::exception_ptr failure;
  std::optional<Received> received;
  try {
    auto reading = read_file(reader, dir, std::move(base), limit, draft);
    auto ended = session.cancel.cancelled();
    auto race = co_await runtime::race(std::move(reading), std::move(ended));
    if (session.cancel.is_cancelled()) throw errors::kEnded;
    if (race.errors[0]) std::rethrow_exception(race.errors[0]);
    received = std::move(std::get<0>(race.values));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await discard(draft);
    if (session.cancel.is_cancelled()) throw errors::kEnded;
    rethrow_reading(failure);
  }
  co_return std::move(*received);
}

// Hands the draft over: a file for the phone stays where it is as a temporary
// file; a file from the phone gets its saved name, never replacing one.
FileLocation place(FileDirection direction, TemporaryPath& draft,
                   const std::filesystem::path& saved) {
  if (direction == FileDirection::to_mobile) return FileLocation::temporary(draft.release());
  files::rename_new(draft.path(), saved);
  draft.release();
  return FileLocation::saved(saved);
}

}  // namespace

std::string to_json(const FileInfo& info) {
  protocol::json::Writer w;
  w.begin_object();
  w.key("id").string(info.id);
  w.key("name").string(info.name);
  w.key("size").u64(info.size);
  w.key("direction").string(to_string(info.direction));
  w.end_object();
  return std::move(w).take();
}

asio::awaitable<FileInfo> upload(Session& session, const http::Headers* cookie,
                                 FileDirection direction, http::Request& request) {
  const auto content_type = request.header("content-type");
  const auto boundary = content_type ? http::form_boundary(*content_type) : std::nullopt;
  if (!boundary) throw http::Rejection(400);
  // Admitted first: a request without the cookie never holds the lock, so it
  // can neither make the phone's upload fail nor tell when one runs.
  co_await check_admitted(session, cookie);
  auto uploading = session.upload_lock.try_lock();
  if (!uploading) throw errors::kUploadBusy;

  const std::uint64_t limit = co_await admit(session, cookie);
  const std::string id = protocol::new_uuid();
  const bool to_mobile = direction == FileDirection::to_mobile;
  const std::filesystem::path dir = to_mobile ? session.spool_dir : session.download_dir;
  if (!to_mobile) {
    // The folder may have gone since the session opened (a disk unplugged):
    // the default one is made again, any other is named in the error.
    const auto ready = [&] { files::ready_download_folder(session.files_context(), dir); };
    co_await on_pool(ready);
  }
  TemporaryPath draft;
  const Received received =
      co_await read_body(session, request, *boundary, dir, session.draft_prefix + id, limit, draft);

  std::exception_ptr failure;
  try {
    auto data = co_await session.data.lock();
    check_admitted(session, *data, cookie);
    const auto saved = dir / (id + "-" + received.name);
    FileLocation location = co_await runtime::run_blocking(
        runtime::blocking_pool(), [&] { return place(direction, draft, saved); });
    data->files.push_back(
        StoredFile{id, received.name, received.size, direction, std::move(location)});
  } catch (const tavorin::Error& e) {
    failure = std::make_exception_ptr(MobileError::io(e));
  } catch (...) {
    // Our own answers, and the cancellation of a request the guard abandons.
    failure = std::current_exception();
  }
  if (failure) {
    co_await discard(draft);
    std::rethrow_exception(failure);
  }
  if (!to_mobile) {
    // A failure answers 500, and the file is saved and listed all the same.
    const auto sync_folder = [&] { files::sync_dir(dir); };
    co_await on_pool(sync_folder);
  }
  co_return FileInfo{id, received.name, received.size, direction};
}

asio::awaitable<http::Response> download(Session& session, const protocol::Uuid& id,
                                         FileDirection direction, const http::Headers* cookie) {
  std::filesystem::path path;
  std::string name;
  std::uint64_t size = 0;
  {
    auto data = co_await session.data.lock();
    if (!session.live()) throw errors::kEnded;
    if (cookie) session.authorize_browser(*cookie, data->phase);
    if (!data->phase.approved()) throw errors::kNeedsApproval;
    const auto found = std::find_if(data->files.begin(), data->files.end(), [&](const auto& f) {
      return f.direction == direction && protocol::uuid_from_text(f.id) == id;
    });
    if (found == data->files.end()) throw errors::kFileNotFound;
    path = found->location.path();
    name = found->name;
    size = found->size;
  }
  files::File file;
  try {
    file = co_await runtime::run_blocking(runtime::blocking_pool(),
                                          [&] { return files::open_read(path); });
  } catch (const std::exception& e) {
    throw MobileError::io(e);
  }
  if (!session.live()) throw errors::kEnded;
  http::Response answer =
      http::attachment(name, size, http::file_pieces(std::move(file), session.cancel));
  // A client that stops reading must not keep a staged file (deleted at the end)
  // allocated through the open descriptor.
  answer.cut = session.cancel;
  co_return answer;
}

protocol::Uuid path_id(const http::Request& request) {
  const std::string text = request.param("id");
  if (!protocol::is_uuid_text(text)) throw http::Rejection(400);
  return protocol::read_uuid(text);
}

bool same_origin(const http::Headers& headers, std::string_view origin) {
  if (headers.count("sec-fetch-site") > 0)
    return exact_header(headers, "sec-fetch-site", "same-origin");
  const auto referer = headers.get("referer");
  if (!referer) return false;
  for (const char c : *referer) {
    const auto byte = static_cast<unsigned char>(c);
    if (!(byte == '\t' || (byte >= 0x20 && byte <= 0x7e))) return false;
  }
  return referer->size() > origin.size() && referer->starts_with(origin) &&
         (*referer)[origin.size()] == '/';
}

// --- The four routes and forgetting a browser ---

asio::awaitable<http::Response> stage(StatePtr state, http::Request& request) {
  const SessionPtr session = co_await current_session(*state);
  const FileInfo info = co_await upload(*session, nullptr, FileDirection::to_mobile, request);
  co_return http::json_response(200, to_json(info));
}

asio::awaitable<http::Response> receipt(StatePtr state, http::Request& request) {
  const protocol::Uuid id = path_id(request);
  if (!same_origin(request.headers, state->origin)) throw errors::kRejected;
  const SessionPtr session = co_await current_session(*state);
  co_return co_await download(*session, id, FileDirection::to_computer, nullptr);
}

asio::awaitable<http::Response> receive(SessionPtr session, http::Request& request) {
  const FileInfo info =
      co_await upload(*session, &request.headers, FileDirection::to_computer, request);
  co_return http::json_response(200, to_json(info));
}

asio::awaitable<http::Response> deliver(SessionPtr session, http::Request& request) {
  const protocol::Uuid id = path_id(request);
  co_return co_await download(*session, id, FileDirection::to_mobile, &request.headers);
}

}  // namespace mobile
