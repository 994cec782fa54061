// A station that finds no hub runs rs485bus to be one: where it looks for it, what
// it says when there is none to run, and how the hub shows in `ps`.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "e2e/bus_link.h"

namespace rs485::test {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(bus_link, a_station_runs_the_rs485bus_beside_it_or_says_why_there_is_none) {
  struct Case {
    const char* what;
    const char* bus_at;       // where rs485bus is put, below the program's folder; "" for nowhere
    const char* named;        // RS485_BUS_PROGRAM, below the program's folder; "" for unset
    bool not_a_program;       // what is put there cannot run
    const char* says;         // on standard error; "" for a hub that comes up
  };
  const Case cases[] = {
      {"beside it, as installed", "rs485bus", "", false, ""},
      {"in its tools/, as built", "tools/rs485bus", "", false, ""},
      {"nowhere", "", "", false, "cannot find rs485bus, which runs the bus's hub, in "},
      {"named, but not there", "", "gone/rs485bus", false, "gone/rs485bus is no program to run"},
      {"there, but no program", "rs485bus", "", true, "/rs485bus: Exec format error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir install, bus_folder;
    fs::copy_file(RS485TEST_PATH, install.path() / "rs485test");
    if (*c.bus_at != '\0') {
      fs::path at = install.path() / c.bus_at;
      fs::create_directories(at.parent_path());
      if (c.not_a_program) {
        install.write(c.bus_at, "no program\n");
        fs::permissions(at, fs::perms::owner_all);
      } else {
        fs::create_symlink(RS485BUS_PATH, at);
      }
    }
    std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", bus_folder.path().string()},
                                           {"RS485_COM1", "bus:started"}, {"PATH", "/nonexistent"}};
    std::vector<std::string> unset{"RS485_TRACE"};
    if (*c.named != '\0') {
      env["RS485_BUS_PROGRAM"] = (install.path() / c.named).string();
    } else {
      unset.push_back("RS485_BUS_PROGRAM");
    }
    dirs.write("started/ADDR.DAT", "1 1 9600");
    Process station(ProcessOptions{{(install.path() / "rs485test").string()}, dirs.path() / "started", env, unset, false});
    if (*c.says == '\0') {
      EXPECT_TRUE(station.wait_output("This is a Remote PC"));
      Process list(ProcessOptions{{RS485BUS_PATH, "list"}, dirs.path(), env, {}, false});
      ASSERT_EQ(list.wait(), 0) << list.err();
      EXPECT_NE(list.out().find("hub pid "), std::string::npos) << list.out() << station.err();
    } else {
      EXPECT_TRUE(station.wait_error(c.says)) << station.err();
      EXPECT_TRUE(station.running()) << "a station without its bus still runs, on a silent line";
    }
  }
}

TEST_F(bus_link, the_hub_a_station_started_names_itself_in_ps) {
  auto r = remote(1);
  pid_t hub = hub_pid();
  ASSERT_NE(hub, 0);
  fs::path proc = fs::path("/proc") / std::to_string(hub);
  using namespace std::string_view_literals;
  EXPECT_EQ(read_text(proc / "cmdline"), "rs485bus:\0hub\0e2e\0"sv);
  EXPECT_EQ(read_text(proc / "comm"), "rs485-hub\n");
}

}  // namespace
}  // namespace rs485::test
