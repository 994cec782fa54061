/*
 * Builds the text a DOS session needs, launches DOSBox on it and turns what comes back into
 * strings a test can compare. The configuration goes into the home folder, and the autoexec text
 * runs on the mounted drive before the final EXIT. An exit status travels through STATUS.TXT, so
 * it can be read only once the batch has run.
 */
#include "dosbox.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace rs485::test {

namespace fs = std::filesystem;

std::optional<fs::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    fs::path candidate = fs::path(dir) / name;
    // Empty PATH entries are skipped, not taken as the current folder.
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  // A missing file becomes visible text, so a failed comparison names it.
  if (!f) return "<missing " + p.filename().string() + ">";
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string dos_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return text;
}

std::string unix_line_ends(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); i++) {
    bool crlf = i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n';
    if (crlf) continue;
    // A CR is dropped only before a LF: "a\r\nb\n" gives "a\nb<bare LF>", and a lone CR stays.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
      out += "<bare LF>";
      continue;
    }
    out += text[i];
  }
  return out;
}

std::string status_batch() {
  std::vector<std::string> lines{"@ECHO OFF"};
  for (int n = 0; n < 255; n++) {
    // Status 3 passes ERRORLEVEL 3 but not 4, so only the line for 3 writes.
    lines.push_back("IF ERRORLEVEL " + std::to_string(n) + " IF NOT ERRORLEVEL " +
                    std::to_string(n + 1) + " ECHO " + std::to_string(n) + ">>STATUS.TXT");
  }
  lines.push_back("IF ERRORLEVEL 255 ECHO 255>>STATUS.TXT");
  return dos_lines(lines);
}

std::string status_in(const fs::path& dir) {
  std::string status = read_file(dir / "STATUS.TXT");
  // Without a CR, find gives npos and the whole text is kept, including the "<missing STATUS.TXT>"
  // marker.
  return status.substr(0, status.find('\r'));
}

std::unique_ptr<Process> start_dosbox(const fs::path& dosbox, const TempDir& home, const fs::path& drive,
                                      const std::string& serial1, const std::string& autoexec) {
  fs::path conf = home.write("dosbox.conf",
                             "[sdl]\noutput=surface\n[cpu]\ncore=normal\ncycles=fixed 150000\n"
                             "[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n"
                             "[serial]\nserial1=" + serial1 + "\nserial2=disabled\n"
                             "serial3=disabled\nserial4=disabled\n"
                             "[autoexec]\nMOUNT C " + drive.string() + "\nC:\n" + autoexec + "EXIT\n");
  return std::make_unique<Process>(ProcessOptions{
      {dosbox.string(), "-conf", conf.string(), "-exit"},
      home.path(),
      {{"HOME", home.path().string()}, {"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "dummy"}},
      {"DISPLAY"}});
}

}  // namespace rs485::test
