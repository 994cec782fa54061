// Where the times --from and --to give fall in a file's own time.
#ifndef RS485_OBSERVE_TIMELINE_WINDOW_H
#define RS485_OBSERVE_TIMELINE_WINDOW_H

#include <cstdint>
#include <string>

#include "observe/timeline.h"

namespace rs485::bus {

// `t` in the time of a file that starts at `origin`, whose stamps plus
// `local_offset` are the local clock. A clock time is on the day the file starts,
// or the next when it is more than half a day before the start.
Nanos resolve_time(const TimelineTime& t, Nanos origin, std::int64_t local_offset);
// `at` as seconds from `origin`, as --from takes them: "12.500000 s" ("-1.5..."
// before it).
std::string window_text(Nanos at, Nanos origin);
// What the local clock adds to UTC at `utc` (ns from 1970).
std::int64_t local_offset_at(Nanos utc);

}  // namespace rs485::bus

#endif
