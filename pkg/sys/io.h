// The loops every reader and writer of a descriptor needs: all of a buffer
// written, a whole file read under a cap, a link's whole target. Each retries
// interrupted calls and returns the errno of the call that failed; callers
// word the error with the path they know.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace orvane::sys {

/// Writes all of `data` to `fd` from its current offset, retrying
/// interrupted and short writes. Returns 0, or the errno of the write that
/// failed (EIO for a write that took nothing).
int WriteAll(int fd, std::string_view data);

/// What ReadAll returns instead of an errno when the content is larger than
/// its cap.
inline constexpr int kTooLarge = -1;

/// The bytes of `fd` from its current offset to its end, read in blocks
/// until read(2) returns 0. `size_hint` (the file's size where known, else 0)
/// sizes the first allocation. Fails with the errno of the read that failed,
/// or with kTooLarge as soon as more than `cap` bytes have come (a file may
/// grow while it is read: the cap holds for what is read).
std::expected<std::string, int> ReadAll(int fd, size_t cap, size_t size_hint = 0);

/// The whole target of the symbolic link `name` in the directory open at
/// `dir` (AT_FDCWD for the working directory), however long. Fails with the
/// errno of readlinkat (EINVAL: not a link).
std::expected<std::string, int> ReadLinkAt(int dir, const char* name);
/// The same into `out`, whose room is kept for the next call (for a caller
/// reading many links). Returns 0 or the errno; `out` is unspecified then.
int ReadLinkAt(int dir, const char* name, std::string& out);

}  // namespace orvane::sys
