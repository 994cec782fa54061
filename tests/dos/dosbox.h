// Running RS485.COM in DOSBox from a test: a drive folder, a configuration, DOS
// text files, and the way back from DOS line ends and exit statuses.
#ifndef RS485_TEST_DOSBOX_H
#define RS485_TEST_DOSBOX_H

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace rs485::test {

std::optional<std::filesystem::path> find_program(const std::string& name);
std::string read_file(const std::filesystem::path& p);

// Lines with DOS line ends.
std::string dos_lines(const std::vector<std::string>& lines);
// CR LF back to LF; a LF that came without its CR shows as "<bare LF>".
std::string unix_line_ends(const std::string& text);
// STATUS.BAT: appends the last program's exit status to STATUS.TXT, since DOSBox's own
// exit status is always 0 (IF ERRORLEVEL means "at least", so each value is tested).
std::string status_batch();
// The first line of a STATUS.TXT.
std::string status_in(const std::filesystem::path& dir);

// DOSBox, headless and silent, at a fixed speed, with `serial1` for COM1 (the other
// ports disabled), drive C on `drive`, running `autoexec` and then exiting.
std::unique_ptr<Process> start_dosbox(const std::filesystem::path& dosbox, const TempDir& home,
                                      const std::filesystem::path& drive, const std::string& serial1,
                                      const std::string& autoexec);

}  // namespace rs485::test

#endif
