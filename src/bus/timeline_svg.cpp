// Drawing a time line of the bus as plain SVG: no scripts, no fonts to fetch, so
// any browser (and rsvg-convert) shows it the same.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "bus/concat.h"
#include "bus/timeline.h"

namespace rs485::bus {

namespace {

// The width is fixed and the height grows with the lanes. LEFT and RIGHT leave 800 units for the
// time line itself.
constexpr double WIDTH = 1000;
constexpr double LEFT = 170;  // lane names
constexpr double RIGHT = 30;
constexpr double TOP = 44;
constexpr double LANE = 40;
constexpr double BAR = 22;
constexpr double GAP_ROW = 26;
constexpr double AXIS = 34;
// Keeps short frames visible: 1 ms in a 10 s picture would be 0.08 units wide.
constexpr double MIN_BAR = 2;
constexpr double LABEL_CHAR = 6.2;  // of the 11 px sans-serif labels, roughly
constexpr int WANTED_TICKS = 8;
constexpr std::string_view COLLISION_FILL = "#d62728";
// Given out by lane and reused from the start, so the seventh sender has the first one's colour.
constexpr std::string_view FILLS[] = {"#4e79a7", "#59a14f", "#f28e2b", "#76b7b2", "#b07aa1", "#9c755f"};

std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Each source character is looked at once, so the ampersands put in here are not escaped again.
std::string escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// "1.82 ms", "640 us", "2.5 s": three figures at most.
std::string duration_text(Nanos d) {
  char buf[32];
  double v = static_cast<double>(d);
  const char* unit = "us";
  double scaled = v / static_cast<double>(MICROSECOND);
  if (v >= static_cast<double>(SECOND)) {
    unit = "s";
    scaled = v / static_cast<double>(SECOND);
  } else if (v >= static_cast<double>(MILLISECOND)) {
    unit = "ms";
    scaled = v / static_cast<double>(MILLISECOND);
  }
  // Fewer decimals as the number grows: 1,820,000 ns is 1.82 ms, 12,340,000 ns is 12.3 ms and
  // 640,000 ns is 640 us.
  std::snprintf(buf, sizeof buf, scaled >= 100 ? "%.0f %s" : scaled >= 10 ? "%.1f %s" : "%.2f %s", scaled, unit);
  return buf;
}

// 1, 2 or 5 times a power of ten, giving about WANTED_TICKS ticks over `span`.
Nanos tick_step(Nanos span) {
  // For 10 ms the raw step is 1.25 ms and the power 1 ms; 1 ms is too small, so 2 ms is taken and
  // the ticks fall at 0, 2, 4, 6, 8 and 10 ms.
  double raw = static_cast<double>(std::max<Nanos>(span, 1)) / WANTED_TICKS;
  double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    // At least 1 ns: a span of 1 would give 0.2, cut to 0, and the loop that draws the ticks would
    // never advance.
    if (m * power >= raw) return std::max<Nanos>(1, static_cast<Nanos>(m * power));
  }
  return static_cast<Nanos>(10 * power);
}

// Only the text itself is escaped; the anchor and class go in as they are, so they must be plain
// words.
void text(std::string& svg, double x, double y, std::string_view anchor, std::string_view cls, std::string_view s) {
  svg += concat({"<text x=\"", number(x), "\" y=\"", number(y), "\" text-anchor=\"", anchor, "\" class=\"", cls, "\">",
                 escaped(s), "</text>\n"});
}

}  // namespace

std::string timeline_svg(const Timeline& timeline) {
  // A copy, since the caller's frames are const while these are sorted and moved from.
  std::vector<TimelineFrame> sorted = timeline.frames;
  // The steps below rely on this order: the first frame gives the origin, lanes appear in the
  // order their senders first spoke, and silences are found in one pass.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  // Two senders colliding take turns character by character in the monitor's
  // frames; each sender's pieces of one collision are drawn as one bar.
  std::vector<TimelineFrame> frames;
  for (TimelineFrame& f : sorted) {
    auto last = std::find_if(frames.rbegin(), frames.rend(), [&](const auto& g) { return g.sender == f.sender; });
    // Both pieces must have collided, and the new one may start at most the bar's own length after
    // its end. A bar from 0 to 10 ms takes a piece starting by 20 ms; if that ends at 22 ms, the
    // next may start as late as 44 ms.
    if (last != frames.rend() && last->collided && f.collided && f.start <= last->end + (last->end - last->start)) {
      last->end = std::max(last->end, f.end);
      last->text += f.text;
      continue;
    }
    frames.push_back(std::move(f));
  }
  std::vector<std::string> lanes;
  for (const TimelineFrame& f : frames) {
    if (std::find(lanes.begin(), lanes.end(), f.sender) == lanes.end()) lanes.push_back(f.sender);
  }
  Nanos t0 = frames.empty() ? 0 : frames.front().start;
  Nanos t1 = t0;
  // The last frame to start need not be the last to end, so every end is looked at.
  for (const TimelineFrame& f : frames) t1 = std::max(t1, f.end);
  // Never 0, because x_of() divides by it, even with no frames at all.
  Nanos span = std::max<Nanos>(t1 - t0, 1);
  double plot = WIDTH - LEFT - RIGHT;
  // With a 10 ms span, a time 5 ms after the first start bit lands at 170 + 400 = 570.
  auto x_of = [&](Nanos t) { return LEFT + plot * static_cast<double>(t - t0) / static_cast<double>(span); };
  // Three lanes end at 44 + 120 = 164, the axis lies at 190 and the picture is 224 high.
  double lanes_bottom = TOP + LANE * static_cast<double>(lanes.size());
  double axis_y = lanes_bottom + GAP_ROW;
  double height = axis_y + AXIS;

  std::string svg = concat({"<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"", number(WIDTH), "\" height=\"",
                            number(height), "\" viewBox=\"0 0 ", number(WIDTH), " ", number(height), "\">\n"});
  svg +=
      "<style>text{font-family:sans-serif;font-size:11px;fill:#333}.title{font-size:13px;font-weight:bold}"
      ".lane{font-size:12px}.bar{fill:#fff;font-size:10px}.gap{fill:#666;font-size:10px}</style>\n";
  svg += concat({"<rect width=\"", number(WIDTH), "\" height=\"", number(height), "\" fill=\"#fff\"/>\n"});
  text(svg, 10, 22, "start", "title",
       concat({"rs485bus timeline: ", timeline.title, " (", std::to_string(frames.size()), " frames over ",
               duration_text(span), ")"}));
  for (std::size_t i = 0; i < lanes.size(); i++) {
    double y = TOP + LANE * static_cast<double>(i);
    // Every other lane is shaded. SVG paints in document order, so these bands must be written
    // before the ticks and bars that lie over them.
    if (i % 2 == 0) {
      svg += concat({"<rect x=\"0\" y=\"", number(y), "\" width=\"", number(WIDTH), "\" height=\"", number(LANE),
                     "\" fill=\"#f4f6f8\"/>\n"});
    }
    text(svg, 10, y + LANE / 2 + 4, "start", "lane", lanes[i]);
  }
  // The time axis: ticks at round times from the first start bit.
  svg += concat({"<line x1=\"", number(LEFT), "\" y1=\"", number(axis_y), "\" x2=\"", number(LEFT + plot),
                 "\" y2=\"", number(axis_y), "\" stroke=\"#333\"/>\n"});
  Nanos step = tick_step(span);
  for (Nanos t = 0; t <= span; t += step) {
    double x = x_of(t0 + t);
    svg += concat({"<line x1=\"", number(x), "\" y1=\"", number(TOP), "\" x2=\"", number(x), "\" y2=\"",
                   number(axis_y + 4), "\" stroke=\"#ddd\"/>\n"});
    text(svg, x, axis_y + 16, "middle", "axis", t == 0 ? "0" : duration_text(t));
  }
  // The silences between one frame and the next, whoever sent them.
  Nanos busy_until = t0;
  for (std::size_t i = 0; i < frames.size(); i++) {
    const TimelineFrame& f = frames[i];
    // Measured from the latest end so far, not the previous frame's: with frames at 0 to 10, 2 to
    // 4 and 15 to 20, the silence is 10 to 15.
    if (i > 0 && f.start > busy_until) {
      double a = x_of(busy_until), b = x_of(f.start);
      std::string label = duration_text(f.start - busy_until);
      double y = lanes_bottom + GAP_ROW / 2;
      svg += concat({"<line x1=\"", number(a), "\" y1=\"", number(y), "\" x2=\"", number(b), "\" y2=\"", number(y),
                     "\" stroke=\"#999\" stroke-dasharray=\"2,2\"/>\n"});
      // The dashed line is drawn for each silence, its label only where there is room: seven
      // characters need more than 43.4 units.
      if (b - a > LABEL_CHAR * static_cast<double>(label.size())) text(svg, (a + b) / 2, y - 3, "middle", "gap", label);
    }
    busy_until = std::max(busy_until, f.end);
  }
  for (const TimelineFrame& f : frames) {
    // The search succeeds because the lanes were collected from these same frames. The index picks
    // both the row and the colour.
    auto lane = static_cast<std::size_t>(std::find(lanes.begin(), lanes.end(), f.sender) - lanes.begin());
    double y = TOP + LANE * static_cast<double>(lane) + (LANE - BAR) / 2;
    double x = x_of(f.start);
    double w = std::max(MIN_BAR, x_of(f.end) - x);
    std::string_view fill = f.collided ? COLLISION_FILL : FILLS[lane % std::size(FILLS)];
    // Holds the whole text, so bytes cut from the bar's label can still be read in the tooltip.
    std::string tip = concat({f.sender, ": ", f.text, " (", duration_text(f.end - f.start), ")",
                              f.collided ? " collision" : ""});
    svg += concat({"<rect class=\"frame\" x=\"", number(x), "\" y=\"", number(y), "\" width=\"", number(w),
                   "\" height=\"", number(BAR), "\" rx=\"3\" fill=\"", fill, "\"><title>", escaped(tip),
                   "</title></rect>\n"});
    // Its bytes inside the bar, as many as fit.
    auto fits = static_cast<std::size_t>((w - 6) / LABEL_CHAR);
    if (fits >= 3 && !f.text.empty()) {
      // The tilde takes one of the places: a bar 50 wide fits 7 characters, so a text of 10 shows
      // its first 6 and the tilde.
      std::string shown = f.text.size() <= fits ? f.text : f.text.substr(0, fits - 1) + "~";
      text(svg, x + 4, y + BAR / 2 + 4, "start", "bar", shown);
    }
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace rs485::bus
