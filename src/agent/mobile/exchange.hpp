#pragma once
// Files of a phone session in both directions: one upload and one download
// routine shared by the four file routes, which only pick the direction and
// whether the phone's session cookie is checked.
//
//   POST /api/v1/mobile/files       stage    desktop  to_mobile    no cookie
//   GET  /api/v1/mobile/files/{id}  receipt  desktop  to_computer  no cookie
//   POST /mobile/files              receive  phone    to_computer  cookie
//   GET  /mobile/files/{id}         deliver  phone    to_mobile    cookie
//
// (The handlers themselves are declared in agent/mobile/mobile.hpp.)
//
// An upload streams its one "file" field into a draft (agent/mobile/draft.hpp),
// piece by piece: each piece is written on the blocking pool before the next is
// read, the file limit checked before each write, so memory stays bounded
// whatever the size. Files for the phone stay in the spool as temporary files
// and vanish with the session; files from the phone are moved to their saved
// name in the download folder, never replacing a file, and stay. No failure
// leaves a draft behind: the answer to a failed upload leaves after its draft
// is deleted.
//
// The admission checks (session live, cookie, approval) come before the upload
// lock is tried, and again under it.
// Failures are `MobileError`s: 409 "another mobile upload is in progress" (the
// body is never read), 410 "mobile session ended" (also when the session ends
// while the body streams), 403 "mobile request rejected" (cookie), 409
// "desktop approval is required", 413 "mobile file count limit exceeded", 413
// "mobile file or session size limit exceeded", 400 "upload one file at a
// time", 404 "mobile file not found", 500 "mobile file transfer I/O failed".
// A body that is not multipart, or a path id that is not a UUID, is refused
// with 400 before anything else (the listener's guard writes that answer).
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/http/message.hpp"
#include "agent/mobile/session.hpp"
#include "protocol/uuid.hpp"

namespace mobile {

// Streams the request's multipart body into a new file of `session` in
// `direction`. With `cookie` (the request headers) the phone's session cookie
// is checked as well. Holds `upload_lock` until it returns; `data` only for
// the checks before and after the body and for the append.
boost::asio::awaitable<FileInfo> upload(Session& session, const http::Headers* cookie,
                                        FileDirection direction, http::Request& request);

// The stored file `id` of `direction` as an attachment announcing its stored
// size. The body reads the file on the blocking pool and stops when the
// session ends; it never gives more than the stored size, and a file that has
// shrunk since ends it early (the server then closes the connection).
boost::asio::awaitable<http::Response> download(Session& session, const protocol::Uuid& id,
                                                FileDirection direction,
                                                const http::Headers* cookie);

// The path's {id} in any form a UUID reader takes (hyphens or not, braces,
// "urn:uuid:", any case); anything else is refused with 400.
protocol::Uuid path_id(const http::Request& request);

// Whether a desktop fetch of a received file comes from the page itself: one
// `sec-fetch-site` of exactly "same-origin"; or, without that header, a first
// Referer of visible ASCII that starts with `origin` + "/".
bool same_origin(const http::Headers& headers, std::string_view origin);

// {"id","name","size","direction"}, compact.
std::string to_json(const FileInfo& info);

}  // namespace mobile
