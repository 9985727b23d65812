// The mounted tree served through libfuse's low-level interface, read-only, on several threads.
#pragma once

#include <string>
#include <vector>

#include "mount/mount_tree.hpp"

struct fuse_session;

namespace brenvold_dat::cli::mount {

// Where mount_log writes.
enum class LogTo { StartUp, StandardError, SystemLog };
// Switches the log. Lines libfuse logs while the log is at StartUp are kept: the last of them
// is what start_up_message gives (the reason a session or a mount failed).
void set_log(LogTo to);
std::string start_up_message();

// A session over `tree` with the FUSE options `options` (as given after -o), or nullptr after
// libfuse logged why.
fuse_session* new_session(MountTree& tree, const std::vector<std::string>& options);

// Serves until the file system is unmounted or the session is told to end (SIGINT, SIGTERM,
// SIGHUP), then unmounts and destroys the session. Returns the loop's status (0 when it ended
// as asked).
int serve(fuse_session* session);

}  // namespace brenvold_dat::cli::mount
