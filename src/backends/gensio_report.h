// How a gensio connection's problems reach its owner (a port, the bridge): each is
// said once, as one line, and a lost device is then tried again every
// GENSIO_RETRY_INTERVAL. Needs no gensio, so that the port's header needs none.
#ifndef RS485_GENSIO_REPORT_H
#define RS485_GENSIO_REPORT_H

#include <functional>
#include <string>

#include "common/clock.h"

namespace rs485 {

// Receives each message as one line without its newline, on the event loop thread.
using GensioReporter = std::function<void(const std::string&)>;

constexpr Nanos GENSIO_RETRY_INTERVAL = 500'000'000;

}  // namespace rs485

#endif
