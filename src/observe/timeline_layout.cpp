// Laying a file's frames out as the picture draws them: a lane per sender, and a
// bar for the frames of a sender in one column of the picture, so a capture of
// millions of frames is as many bars as there are columns to show them.
#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_map>

#include "observe/timeline.h"
#include "observe/timeline_window.h"
#include "wire/concat.h"
#include "observe/xml_text.h"

namespace rs485::bus {

namespace {

constexpr std::string_view OTHER_SENDERS = "(other senders)";

// Lookups by a sender's view, without a string made for each frame.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class Lanes {
 public:
  explicit Lanes(std::vector<std::string>& names) : names_(names) {}
  // Its lane: senders alike in their first TIMELINE_TEXT characters share one.
  std::size_t of(std::string_view sender) {
    sender = first_chars(sender, TIMELINE_TEXT);
    if (auto known = by_name_.find(sender); known != by_name_.end()) return known->second;
    if (by_name_.size() < TIMELINE_LANES) {
      by_name_.emplace(std::string(sender), names_.size());
      names_.emplace_back(lane_name(sender));
      senders_.emplace_back(sender);
      return names_.size() - 1;
    }
    if (!others_) {
      others_ = names_.size();
      names_.emplace_back(OTHER_SENDERS);
      senders_.emplace_back(OTHER_SENDERS);
    }
    return *others_;
  }
  // Senders a lane's name would not tell apart (two remotes of one address) are
  // named in full.
  void tell_apart() {
    std::unordered_map<std::string, std::size_t> uses;
    for (const std::string& n : names_) uses[n]++;
    for (std::size_t i = 0; i < names_.size(); i++) {
      if (uses[names_[i]] > 1) names_[i] = senders_[i];
    }
  }

 private:
  std::vector<std::string>& names_;
  std::vector<std::string> senders_;  // in full, for each lane
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> by_name_;
  std::optional<std::size_t> others_;
};

// Bars and how many characters of text each holds, so a full one costs nothing more.
class Bars {
 public:
  std::size_t add(std::size_t lane, const TimelineFrame& f) {
    std::string_view text = first_chars(f.text, TIMELINE_TEXT);
    bars_.push_back(TimelineBar{lane, f.start, f.end, f.marks, 1, std::string(text)});
    chars_.push_back(char_count(text));
    return bars_.size() - 1;
  }
  void absorb(std::size_t into, Nanos start, Nanos end, FrameMarks marks, std::uint64_t frames,
              std::string_view text) {
    TimelineBar& b = bars_[into];
    b.start = std::min(b.start, start);
    b.end = std::max(b.end, end);
    b.marks |= marks;
    b.frames += frames;
    if (chars_[into] >= TIMELINE_TEXT || text.empty()) return;
    std::string_view more = first_chars(text, TIMELINE_TEXT - chars_[into]);
    b.text += more;
    chars_[into] += char_count(more);
  }
  // Overlapping bars of a lane, and a sender's pieces of one collision (two senders
  // colliding take turns character by character in the monitor's frames), as one.
  std::vector<TimelineBar> joined() {
    std::vector<std::size_t> order(bars_.size());
    for (std::size_t i = 0; i < order.size(); i++) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return bars_[a].lane != bars_[b].lane ? bars_[a].lane < bars_[b].lane
                                            : bars_[a].start < bars_[b].start;
    });
    std::vector<TimelineBar> out;
    std::vector<std::size_t> kept;  // the index in bars_ of each in out
    for (std::size_t i : order) {
      const TimelineBar& b = bars_[i];
      if (!kept.empty()) {
        const TimelineBar& last = bars_[kept.back()];
        bool pieces = (last.marks & b.marks & MARK_COLLISION) != 0 && b.start <= last.end + (last.end - last.start);
        if (last.lane == b.lane && (b.start < last.end || pieces)) {
          absorb(kept.back(), b.start, b.end, b.marks, b.frames, b.text);
          continue;
        }
      }
      kept.push_back(i);
    }
    for (std::size_t i : kept) out.push_back(std::move(bars_[i]));
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.start < b.start; });
    return out;
  }

 private:
  std::vector<TimelineBar> bars_;
  std::vector<std::size_t> chars_;
};

}  // namespace

Result<Timeline> lay_out(const FrameSource& frames, const TimelineWindow& window) {
  Timeline t;
  t.first = NEVER;
  std::uint64_t all = 0;
  auto extent = frames([&](const TimelineFrame& f) {
    all++;
    t.first = std::min(t.first, f.start);
    t.last = std::max(t.last, f.end);
    if (f.reply) t.reply_times[f.reply->first].add(f.reply->second);
  });
  if (!extent) return fail(extent.error());
  if (all == 0) return fail("no frames in it");
  t.origin = t.first;
  if (window.from || window.to) {
    std::int64_t offset = window.utc ? local_offset_at(t.origin) : 0;
    Nanos from = window.from ? resolve_time(*window.from, t.origin, offset) : t.first;
    Nanos to = window.to ? resolve_time(*window.to, t.origin, offset) : t.last;
    if (from >= to) {
      return fail(concat({"the window from ", window_text(from, t.origin), " to ", window_text(to, t.origin),
                          " is empty"}));
    }
    t.first = from;
    t.last = to;
    t.windowed = true;
  }
  // A frame that overlaps the window is drawn, cut at its edges.
  auto shown = [&](const TimelineFrame& f) {
    return f.end >= t.first && f.start <= t.last;
  };
  double span = static_cast<double>(std::max<Nanos>(t.last - t.first, 1));
  Lanes lanes(t.lanes);
  Bars bars;
  std::unordered_map<std::uint64_t, std::size_t>
      by_column;  // lane * TIMELINE_COLUMNS + column: a bar
  auto drawn = frames([&](const TimelineFrame& whole) {
    if (!shown(whole)) return;
    t.frames++;
    TimelineFrame f = whole;
    f.start = std::max(f.start, t.first);
    f.end = std::min(f.end, t.last);
    std::size_t lane = lanes.of(f.sender);
    double from = static_cast<double>(f.start - std::min(f.start, t.first)) / span;
    auto column = std::min(TIMELINE_COLUMNS - 1, static_cast<std::size_t>(from * TIMELINE_COLUMNS));
    auto [at, fresh] = by_column.try_emplace(lane * TIMELINE_COLUMNS + column, 0);
    if (fresh) {
      at->second = bars.add(lane, f);
    } else {
      bars.absorb(at->second, f.start, f.end, f.marks, 1, f.text);
    }
  });
  if (!drawn) return fail(drawn.error());
  lanes.tell_apart();
  if (t.frames == 0) {
    return fail(concat({"no frames from ", window_text(t.first, t.origin), " to ", window_text(t.last, t.origin)}));
  }
  t.bars = bars.joined();
  return t;
}

}  // namespace rs485::bus
