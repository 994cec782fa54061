/*
 * Turns a gensio error code into a phrase for the user. The code is first reduced to a fault,
 * which is then looked up in a table holding one wording for a local device and one for a network
 * port. Faults without a row get text built from the log or from gensio's own message.
 */
#include "backends/gensio_error.h"

#include <gensio/gensio.h>

#include <array>
#include <fstream>

namespace rs485 {

namespace {

struct FaultText {
  GensioFault fault;
  std::string_view serial;   // for a device on this machine
  std::string_view network;  // for a port across the network
};

// Has no rows for busy, name_lookup and other: the table is searched first, so a row for one of
// them would bypass its case in the switch of describe_gensio_error.
constexpr std::array<FaultText, 7> FAULT_TEXTS = {{
    {GensioFault::not_found, "no such device", "not found"},
    {GensioFault::permission,
     "permission denied (add the user to the 'dialout' group: "
     "sudo usermod -aG dialout $USER, then log in again)",
     "permission denied"},
    {GensioFault::refused, "connection refused", "connection refused"},
    {GensioFault::unreachable, "host unreachable", "host unreachable"},
    {GensioFault::timed_out, "timed out", "timed out"},
    {GensioFault::hung_up, "the device hung up (unplugged?)", "the far end closed the connection"},
    {GensioFault::io_error, "I/O error (unplugged?)", "I/O error"},
}};

// gensio logs "... in use by pid N" when a UUCP lock file names its holder.
std::string describe_busy(std::string_view log) {
  constexpr std::string_view by_pid = "in use by pid ";
  auto at = log.find(by_pid);
  if (at == std::string_view::npos) return "busy: another program holds its UUCP lock";
  std::string_view rest = log.substr(at + by_pid.size());
  // Keeps the leading digits only: "in use by pid 812, x" gives "812". If the digits run to the
  // end of the log, npos makes substr take them all.
  std::string pid(rest.substr(0, rest.find_first_not_of("0123456789")));
  std::string who;
  // If the process has already ended, the file cannot be read, who stays empty and the message
  // gives the pid alone.
  std::getline(std::ifstream("/proc/" + pid + "/comm"), who);
  return "busy: process " + pid + (who.empty() ? "" : " (" + who + ")") + " holds its UUCP lock";
}

}  // namespace

GensioFault classify_gensio_error(int err) {
  switch (err) {
    case GE_NOTFOUND:
      return GensioFault::not_found;
    case GE_INUSE:
      return GensioFault::busy;
    case GE_PERM:
      return GensioFault::permission;
    case GE_CONNREFUSE:
      return GensioFault::refused;
    case GE_HOSTDOWN:
      return GensioFault::unreachable;
    case GE_TIMEDOUT:
      return GensioFault::timed_out;
    case GE_REMCLOSE:
      return GensioFault::hung_up;
    case GE_IOERR:
      return GensioFault::io_error;
    case GE_NAME_ERROR:
    case GE_UNKNOWN_NAME_ERROR:
    case GE_NAME_SERVER_FAILURE:
    case GE_NAME_INVALID:
    case GE_NAME_NET_NOT_UP:
      return GensioFault::name_lookup;
    default:
      return GensioFault::other;
  }
}

std::string describe_gensio_error(int err, std::string_view log, bool serial) {
  GensioFault fault = classify_gensio_error(err);
  for (const FaultText& t : FAULT_TEXTS) {
    if (t.fault == fault) return std::string(serial ? t.serial : t.network);
  }
  switch (fault) {
    case GensioFault::busy:
      return describe_busy(log);
    case GensioFault::name_lookup:
      return std::string("gensio cannot resolve it: ") + gensio_err_to_str(err);
    default: {
      std::string text = gensio_err_to_str(err);
      if (!log.empty()) text += " (" + std::string(log) + ")";
      return text;
    }
  }
}

}  // namespace rs485
