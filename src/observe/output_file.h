// The files the tools write their output to (a monitor's log and capture, a
// timeline's picture): created as the user's umask says, and never through a
// symbolic link someone else planted where the file goes.
#ifndef RS485_OBSERVE_OUTPUT_FILE_H
#define RS485_OBSERVE_OUTPUT_FILE_H

#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace rs485::bus {

// Opens `path` for writing, truncated, or created with mode 0666 less the umask.
// A symbolic link there is followed only if this user or the folder's owner made
// it. Errors say "cannot write PATH: " and the cause.
Result<UniqueFd> create_output_file(const std::string& path);

// Writes all of `bytes` to `fd`; the error names `path` and the cause.
Result<Done> write_whole(int fd, std::string_view bytes, std::string_view path);

}  // namespace rs485::bus

#endif
