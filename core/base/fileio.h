// Small file helpers shared by every module that writes files the service must not lose:
// interrupted and partial system calls are retried, and a replaced file is either the old
// one or the new one after a crash or a power cut, never a short mix.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// Writes all of `data` to `fd`, retrying interrupted and partial writes. Returns false with
// errno set when a write fails.
bool write_all(int fd, std::string_view data);

// The whole content of the file at `path`; nullopt with errno set when it cannot be opened
// or read.
std::optional<std::string> read_whole_file(const std::string& path);

// Opens `path` read-only (close-on-exec, interrupted calls retried) without following a
// link in its place: what is read may end up on a server, and the folder may be one other
// users can write. Returns the descriptor, or -1 with `error` set to a text naming the path
// ("symbolic link, not followed: 'PATH'" for a link, else the system's own text).
int open_for_reading_nofollow(const std::string& path, std::string& error);

// Opens `path` with `flags` (plus O_NOFOLLOW, O_NONBLOCK and close-on-exec; `mode` when
// O_CREAT is among them) and keeps the descriptor only when it is a regular file: a link,
// FIFO, device or socket planted at a recording's name is refused, never followed or
// waited on (O_NONBLOCK keeps the open of a FIFO from blocking; it is cleared again once
// the file is known to be regular). Returns the descriptor, or -1 with errno set and
// `error` set to a text naming the path: "symbolic link, not followed: 'PATH'" for a link,
// "not a regular file: 'PATH'" for anything else that is no regular file (errno EINVAL),
// else the system's own text.
int open_regular_nofollow(const std::string& path, int flags, mode_t mode, std::string& error);

// fsync that retries an interrupted call; returns fsync's result.
int fsync_retry(int fd);

// The folder a path lies in ("." for a bare name, "/" for a name in the root).
std::string parent_folder_of(const std::string& path);

// Syncs the file or folder at `path` to disk (opens it read-only, fsync, closes). Returns
// false with errno set when it cannot be opened or synced.
bool sync_path(const std::string& path);
// Syncs the folder holding `path`, so that a create, rename or unlink of that name
// survives a power cut. Returns false with errno set on failure.
bool sync_parent_folder(const std::string& path);

// Removes the file at `path` so that the removal survives a power cut, as a creation
// does: unlink, then a sync of its folder. Returns false with errno set when the unlink
// fails (nothing was removed). A failing sync of the folder is not reported: the name is
// gone for the running system either way.
bool unlink_durably(const std::string& path);

// Creates `folder` with every missing ancestor (mode 0777, the umask applies) and syncs
// the parent of each folder it made, so the new folders survive a power cut; a folder that
// exists already is no error. Returns false with errno set, and the path that could not
// be made in `failed` when given, on failure.
bool make_folders_durably(const std::string& folder, std::string* failed = nullptr);

// Makes `folder`, which lies below `root`, with every missing folder between them, and
// syncs the parent of each folder it made. `root` itself (and what leads to it) is the
// operator's choice and is made as make_folders_durably makes it, links and all; below it,
// other users may be able to write, so each component is opened from its parent's
// descriptor with O_NOFOLLOW and O_DIRECTORY: a link planted in place of a folder is never
// followed, and nothing is made at its target. Returns false with errno set and `error`
// set to a text naming the path that failed: "symbolic link, not followed: 'PATH'" for a
// link, else the system's own text ("[Errno 20] Not a directory: 'PATH'"); a `folder` that
// does not lie below `root` (or steps out of it through "..") fails with EINVAL.
bool make_folders_below(const std::string& root, const std::string& folder, std::string& error);

// Files below a folder that other users may write (the recordings folder): every name
// between `root` and the file is resolved by the kernel in one step (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), so a folder swapped for a link at any moment is
// refused rather than followed, and nothing outside `root` is ever opened, made, renamed or
// removed. `root` itself (and what leads to it) is the operator's choice and is opened as
// given, links and all. An empty `root` stands for the folder `path` lies in (only the last
// name is then guarded). A path that is not below `root` or steps out of it through ".."
// fails with EINVAL ("not below the folder 'ROOT': 'PATH'"); a link anywhere below `root`
// fails with ELOOP ("symbolic link, not followed: 'LINK'", naming the link when it is still
// there to be found, else `path`); a kernel without openat2 fails with ENOSYS, never by a
// look-up by path instead. Each returns -1 / false with errno set and `error` set.

// The root to act beneath for `path`: `root` when `path` lies below it (even when it steps
// out again through "..", which the actions above then refuse), else the folder `path` lies
// in, so that a file named by a row of an earlier recordings folder is still reached, with
// only its last name guarded, as before.
std::string root_to_act_beneath(const std::string& root, const std::string& path);

// Opens `path` below `root` with `flags` (plus close-on-exec; `mode` when O_CREAT is among
// them). Returns the descriptor.
int open_beneath(const std::string& root, const std::string& path, int flags, mode_t mode,
                 std::string& error);
// As open_beneath, and keeps the descriptor only when it is a regular file: a FIFO, device,
// socket or folder at `path` is refused without waiting ("not a regular file: 'PATH'", errno
// EINVAL), as open_regular_nofollow refuses it.
int open_regular_beneath(const std::string& root, const std::string& path, int flags, mode_t mode,
                         std::string& error);
// lstat of `path` below `root`, no link followed on the way (a link at `path` itself is
// looked at as the link it is).
bool stat_beneath(const std::string& root, const std::string& path, struct stat& st, std::string& error);
// Opens the folder `folder` (`root` itself or below it) read-only, for openat, renameat,
// unlinkat and fsync relative to it.
int open_folder_beneath(const std::string& root, const std::string& folder, std::string& error);
// Removes the file `path` below `root` (unlinkat in its folder opened beneath `root`), then
// syncs that folder so that the removal survives a power cut (a failing sync is not
// reported). A link at `path` itself is removed as the name it is, never followed.
bool unlink_beneath(const std::string& root, const std::string& path, std::string& error);
// Renames `from` to `to`, both below `root` (renameat between their folders opened beneath
// `root`), then syncs the folder of `to` (and of `from` when it differs).
bool rename_beneath(const std::string& root, const std::string& from, const std::string& to,
                    std::string& error);
// Syncs the regular file or folder `path` below `root` (reported to the sync observer).
bool sync_beneath(const std::string& root, const std::string& path, std::string& error);
// Syncs the folder holding `path`, opened beneath `root`.
bool sync_folder_of_beneath(const std::string& root, const std::string& path, std::string& error);

// fsync of `fd` (interrupted calls retried) that reports to the sync observer below with
// `path`, the name the descriptor was opened by. Returns fsync's result.
int sync_descriptor(int fd, const std::string& path);

namespace detail {
// Test seam: called with the path after every successful sync_path and sync_descriptor (and
// so every sync_parent_folder and make_folders_durably sync, and every sync of a folder that
// make_folders_below made a folder in). Null: none. Thread-safe to set.
using SyncObserver = void (*)(const std::string& path);
void set_sync_observer(SyncObserver observer);
}  // namespace detail

struct ReplaceOptions {
  // Permission bits of a new file (the umask applies).
  mode_t mode = 0600;
  // Give the new file the permission bits of the regular file it replaces, when one exists.
  bool keep_existing_mode = false;
  // Called with the temporary file's path just before the rename (tests cut the save there).
  std::function<void(const std::string& tmp_path)> before_rename;
};

// Replaces the file at `target` with `content` durably: a new temporary file in the same
// folder (a hidden name, kept short when the target's name is long), fsync, rename over
// the target, fsync of the folder. Until the rename the old file
// stays whole; on any failure the temporary file is removed and std::system_error is thrown
// with `what` as its text (an exception from `before_rename` passes through as it is). A
// failing fsync of the folder after the rename is not reported: the new content is in place.
void replace_file_durably(const std::string& target, std::string_view content, const std::string& what,
                          const ReplaceOptions& options = {});

}  // namespace korvel
