// RS485.COM in DOSBox against the Linux build: the same station file and the same
// input must give the same output (once DOS line ends are undone) and the same
// exit status. DOSBox's disabled COM ports float like the host's "none".
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dosbox.h"
#include "support/process.h"

namespace rs485::test {
namespace {

namespace fs = std::filesystem;

struct Case {
  const char* name;
  std::optional<std::string> station_file;  // none: no ADDR.DAT
  std::string input;                         // standard input
  std::string typed;                         // keys in the BIOS buffer (Linux: more input)
  int status;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case CASES[] = {
    // DOS text files: CR LF line ends and a ^Z after the last line.
    {"master_quits", "0 1 9600\r\n\x1A", "q\r\n", "", 0},
    {"missing_station_file", std::nullopt, "kq", "", 1},
    {"address_wraps_to_master", "65536 1 9600", "q", "", 0},
    {"refused_port_last_send_at_end_of_input", "0 5 9600", "k &001X", "", 1},
    {"key_wait_at_end_of_input", "0 9 9600", "", "", 0},
    // Floating COM2: every status read says data is ready, every line is 36 x 0xFF.
    {"long_word_keeps_79_characters", "0 2 9600", "HELLO " + std::string(100, 'W') + "\n", "", 0},
    {"remote_on_port_0_key_from_input", "3 x 9600", "kx", "", 0},
    {"remote_on_floating_port_typed_key", "1 2 9600", "", "x", 0},
};

struct Result {
  std::string out;
  std::string status;
};

// All cases in one DOSBox session (it takes most of a second to start), each in a
// folder of its own on drive C.
class dos_station : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    dosbox = find_program("dosbox");
    if (!dosbox) return;
    drive = std::make_unique<TempDir>();
    fs::copy_file(RS485_COM_PATH, drive->path() / "RS485.COM");
    fs::copy_file(PUTKEY_COM_PATH, drive->path() / "PUTKEY.COM");
    drive->write("STATUS.BAT", status_batch());
    std::vector<std::string> run{"@ECHO OFF"};
    for (std::size_t i = 0; i < std::size(CASES); i++) {
      const Case& c = CASES[i];
      std::string dir = "C" + std::to_string(i);
      drive->write(dir + "/IN.TXT", c.input);
      if (c.station_file) drive->write(dir + "/ADDR.DAT", *c.station_file);
      run.push_back("CD \\" + dir);
      if (!c.typed.empty()) run.push_back("\\PUTKEY " + c.typed);
      run.push_back("\\RS485 < IN.TXT > OUT.TXT");
      run.push_back("CALL \\STATUS.BAT");
    }
    drive->write("RUN.BAT", dos_lines(run));
    // Floating ports, as a PC's with nothing fitted.
    TempDir home;
    auto p = start_dosbox(*dosbox, home, drive->path(), "disabled", "CALL RUN.BAT\n");
    std::optional<int> rc = p->wait(90s);
    dosbox_log = "DOSBox exit " + (rc ? std::to_string(*rc) : "none") + ":\n" + p->out() + p->err();
  }
  static void TearDownTestSuite() { drive.reset(); }

  void SetUp() override {
    if (!dosbox) GTEST_SKIP() << "dosbox is not installed (apt-get install dosbox): RS485.COM not run";
  }

  static Result dos_result(std::size_t index) {
    fs::path dir = drive->path() / ("C" + std::to_string(index));
    return {read_file(dir / "OUT.TXT"), status_in(dir)};
  }

  static Result linux_result(const Case& c) {
    TempDir dir;
    if (c.station_file) dir.write("ADDR.DAT", *c.station_file);
    std::map<std::string, std::string> env;
    for (int com = 1; com <= 4; com++) env["RS485_COM" + std::to_string(com)] = "none";
    Process p({{RS485TEST_PATH}, dir.path(), env, {"RS485_TRACE"}, false});
    p.write(c.input + c.typed);
    p.close_input();
    std::optional<int> status = p.wait();
    return {p.out(), status ? std::to_string(*status) : "still running"};
  }

  static inline std::optional<fs::path> dosbox;
  static inline std::unique_ptr<TempDir> drive;
  static inline std::string dosbox_log;
};

TEST_P(dos_station, output_and_exit_status_match_the_linux_build) {
  const Case& c = GetParam();
  auto index = static_cast<std::size_t>(
      std::find_if(std::begin(CASES), std::end(CASES),
                   [&](const Case& k) { return std::string(k.name) == c.name; }) -
      std::begin(CASES));
  Result dos = dos_result(index);
  Result host = linux_result(c);
  EXPECT_EQ(dos.status, std::to_string(c.status)) << dosbox_log;
  EXPECT_EQ(host.status, std::to_string(c.status));
  // Every line end on DOS is CR LF; with those undone the bytes are the same.
  EXPECT_EQ(unix_line_ends(dos.out), host.out);
}

INSTANTIATE_TEST_SUITE_P(cases, dos_station, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace rs485::test
