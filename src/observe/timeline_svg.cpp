// Drawing a time line of the bus as plain SVG: no scripts, no fonts to fetch, so
// any browser (and rsvg-convert) shows it the same.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "wire/concat.h"
#include "observe/timeline.h"
#include "observe/timeline_window.h"
#include "observe/xml_text.h"

namespace rs485::bus {

namespace {

// The drawing is 1000 wide and the plot takes what LEFT and RIGHT leave of it, 1000 - 170 - 30 =
// 800, which both the time axis and the histograms use.
constexpr double WIDTH = 1000;
constexpr double LEFT = 170;  // lane names
constexpr double RIGHT = 30;
constexpr double TOP = 44;
constexpr double LANE = 40;
constexpr double BAR = 22;
constexpr double GAP_ROW = 26;
constexpr double AXIS = 34;
// A frame too short to see still gets this width, so a bar may reach past the true end of its
// frame.
constexpr double MIN_BAR = 2;
constexpr double LABEL_CHAR = 6.2;  // of the 11 px sans-serif labels, roughly
constexpr int WANTED_TICKS = 8;
constexpr double HISTOGRAM_ROW = 90;  // a slave's reply times, with --stats
constexpr double HISTOGRAM_BARS = 80;
constexpr std::size_t HISTOGRAM_BINS = 40;
constexpr double LEGEND_ROW = 18;
constexpr double LEGEND_KEY = 22;
// Taken by lane number modulo the table's size, so lanes 0 and 6 share a colour. The first one
// also fills the legend's keys.
constexpr std::string_view FILLS[] = {"#4e79a7", "#59a14f", "#f28e2b", "#76b7b2", "#b07aa1", "#9c755f"};

// How each mark is drawn and named: a bar carries the class of each of its marks,
// and the legend has a row for each mark drawn. A new mark is a new row here.
struct MarkStyle {
  // Tested with & against a bar's marks, so one bar can match several rows.
  FrameMarks mark;
  std::string_view css_class;
  std::string_view style;  // CSS for the class, over a bar's own fill
  std::string_view legend;  // also in a bar's tip
};
// The order counts: the CSS rules are written in this order with equal weight, so a later row wins
// where two set the same property. A collision that also had no reply is filled white, not red.
constexpr MarkStyle MARK_STYLES[] = {
    {MARK_COLLISION, "collision", "fill:#d62728", "collision"},
    {MARK_BAD_CRC, "badcrc", "fill-opacity:.5;stroke:#000;stroke-width:1.5;stroke-dasharray:3,2",
     "bad CRC"},
    {MARK_FAULT, "fault", "stroke:#ff7f0e;stroke-width:3", "fault (injected, or the line held low)"},
    {MARK_NO_REPLY, "noreply", "fill:#fff;stroke:#d62728;stroke-width:2;stroke-dasharray:4,2", "request with no reply"},
};

// "frame collision badcrc": the classes of a bar.
std::string classes(FrameMarks marks) {
  std::string out = "frame";
  for (const MarkStyle& m : MARK_STYLES) {
    if ((marks & m.mark) != 0) out.append(" ").append(m.css_class);
  }
  return out;
}

// ", collision, bad CRC": the marks as a bar's tip tells them.
std::string marks_text(FrameMarks marks) {
  std::string out;
  for (const MarkStyle& m : MARK_STYLES) {
    if ((marks & m.mark) != 0) out.append(", ").append(m.legend);
  }
  return out;
}

// One decimal is a tenth of a drawing unit, which keeps the file small without visible shifts.
std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// "1.82 ms", "640 us", "2.5 s": three figures at most.
std::string duration_text(Nanos d) {
  // The unit is the largest that the time fills at least once, and the decimals shrink as the
  // figure grows: 45,600 ns gives "45.6 us" and 1,820,000 ns gives "1.82 ms".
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
  std::snprintf(buf, sizeof buf, scaled >= 100 ? "%.0f %s" : scaled >= 10 ? "%.1f %s" : "%.2f %s", scaled, unit);
  return buf;
}

// 1, 2 or 5 times a power of ten, giving about WANTED_TICKS ticks over `span`
// (at most TIMELINE_LATEST).
Nanos tick_step(Nanos span) {
  // For a span of 1 s, raw is 0.125 s and power 0.1 s; 0.5 s and 0.2 s are long enough but 0.1 s
  // is not, so the step is 0.2 s. The floor of 1 keeps log10 away from zero.
  double raw = static_cast<double>(std::max<Nanos>(span, 1)) / WANTED_TICKS;
  double power = std::pow(10.0, std::floor(std::log10(raw)));
  double step = 10 * power;
  // Runs from large to small, so the last multiple that is still at least raw is the one kept.
  for (double m : {5.0, 2.0, 1.0}) {
    if (m * power >= raw) step = m * power;
  }
  // A span of 1 ns gives a step of 0.2, which the cast cuts to 0; the floor of 1 keeps the
  // caller's span / step from dividing by zero.
  return std::max<Nanos>(1, static_cast<Nanos>(std::min(step, static_cast<double>(TIMELINE_LATEST))));
}

// Only `s` is escaped. `anchor` and `cls` go into the attributes as they are, so pass plain
// literals for them.
void text(std::string& svg, double x, double y, std::string_view anchor, std::string_view cls, std::string_view s) {
  svg += concat({"<text x=\"", number(x), "\" y=\"", number(y), "\" text-anchor=\"", anchor, "\" class=\"", cls, "\">",
                 xml_text(s), "</text>\n"});
}

// Each slave's reply times as bars over min to max, with its count and quantiles.
void histograms(std::string& svg, const Timeline& timeline, double top) {
  double plot = WIDTH - LEFT - RIGHT;
  double y = top;
  for (const auto& [slave, times] : timeline.reply_times) {
    std::vector<std::uint64_t> h = times.histogram(HISTOGRAM_BINS);
    // Needs at least one bin, since the result of max_element is dereferenced at once.
    std::uint64_t most = *std::max_element(h.begin(), h.end());
    text(svg, 10, y + 16, "start", "lane", concat({"slave ", std::to_string(slave), " replies"}));
    text(svg, 10, y + 32, "start", "gap",
         concat({std::to_string(times.count()), " in ", duration_text(times.min()), " to ", duration_text(times.max())}));
    text(svg, 10, y + 46, "start", "gap", concat({"median ", duration_text(times.quantile(0.5)), ", p99 ",
                                                    duration_text(times.quantile(0.99))}));
    // 800 over 40 bins is 20 a bin; bars are drawn one narrower, so neighbours stay apart.
    double w = plot / HISTOGRAM_BINS;
    double base = y + HISTOGRAM_BARS - 12;
    for (std::size_t i = 0; i < h.size(); i++) {
      // A bin that gets past here holds at least 1, and so does `most`, so the division below
      // never has a zero divisor.
      if (h[i] == 0) continue;
      // The fullest bin is 80 - 24 = 56 high and the others are in proportion: 2 replies against a
      // most of 8 give 14.
      double bar = (HISTOGRAM_BARS - 24) * static_cast<double>(h[i]) / static_cast<double>(most);
      svg += concat({"<rect class=\"replytime\" x=\"", number(LEFT + w * static_cast<double>(i)), "\" y=\"",
                     number(base - bar), "\" width=\"", number(std::max(MIN_BAR, w - 1)), "\" height=\"", number(bar),
                     "\" fill=\"#4e79a7\"><title>", std::to_string(h[i]), "</title></rect>\n"});
    }
    svg += concat({"<line x1=\"", number(LEFT), "\" y1=\"", number(base), "\" x2=\"", number(LEFT + plot), "\" y2=\"",
                   number(base), "\" stroke=\"#333\"/>\n"});
    text(svg, LEFT, base + 11, "start", "axis", duration_text(times.min()));
    text(svg, LEFT + plot, base + 11, "end", "axis", duration_text(times.max()));
    // Must advance by the same HISTOGRAM_ROW that timeline_svg() reserves for each slave, or the
    // last rows fall outside the picture.
    y += HISTOGRAM_ROW;
  }
}

}  // namespace

// Works out every vertical position first, because the opening tag needs the full height. Then it
// writes from back to front, as SVG paints later elements over earlier ones: background, lanes,
// axis, silences, bars, legend and histograms.
std::string timeline_svg(const Timeline& timeline, bool stats) {
  const std::vector<TimelineBar>& bars = timeline.bars;
  Nanos t0 = timeline.first;
  // An empty time line, or one of a single instant, would otherwise make x_of() divide by zero.
  Nanos span = std::max<Nanos>(timeline.last - t0, 1);
  double plot = WIDTH - LEFT - RIGHT;
  // Maps the first time to x = 170 and the last to x = 970.
  auto x_of = [&](Nanos t) { return LEFT + plot * static_cast<double>(t - t0) / static_cast<double>(span); };
  // With two lanes this is 44 + 80 = 124, which puts the axis at 150 and the legend at 184.
  double lanes_bottom = TOP + LANE * static_cast<double>(timeline.lanes.size());
  double axis_y = lanes_bottom + GAP_ROW;
  // The union of all bars' marks. The row count here and the legend loop at the end both test it,
  // so the reserved height matches the rows drawn.
  FrameMarks drawn = 0;
  for (const TimelineBar& b : bars) drawn |= b.marks;
  std::size_t legend_rows = 0;
  for (const MarkStyle& m : MARK_STYLES) legend_rows += (drawn & m.mark) != 0;
  double legend_y = axis_y + AXIS;
  double histograms_top = legend_y + LEGEND_ROW * static_cast<double>(legend_rows) + (legend_rows > 0 ? LEGEND_ROW / 2 : 0);
  double height = histograms_top + (stats ? HISTOGRAM_ROW * static_cast<double>(timeline.reply_times.size()) : 0);

  std::string svg = concat({"<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"", number(WIDTH), "\" height=\"",
                            number(height), "\" viewBox=\"0 0 ", number(WIDTH), " ", number(height), "\">\n"});
  svg +=
      "<style>text{font-family:sans-serif;font-size:11px;fill:#333}.title{font-size:13px;font-weight:bold}"
      ".lane{font-size:12px}.bar{fill:#fff;font-size:10px}.gap{fill:#666;font-size:10px}";
  // A class rule beats the fill attribute on the same rect, so a mark's style shows over the
  // lane's colour.
  for (const MarkStyle& m : MARK_STYLES) svg += concat({"rect.", m.css_class, "{", m.style, "}"});
  // Bar labels are white and would vanish on the white bar of an unanswered request. The +
  // selector reaches only the element right after the rect, so a bar's label must be written
  // directly behind it.
  svg += ".noreply+text{fill:#d62728}</style>\n";
  svg += concat({"<rect width=\"", number(WIDTH), "\" height=\"", number(height), "\" fill=\"#fff\"/>\n"});
  std::string window = timeline.windowed ? concat({" from ", window_text(timeline.first, timeline.origin), " to ",
                                                   window_text(timeline.last, timeline.origin)})
                                          : "";
  text(svg, 10, 22, "start", "title",
       concat({"rs485bus timeline: ", timeline.title, " (", std::to_string(timeline.frames), " frames over ",
               duration_text(span), window, ")"}));
  for (std::size_t i = 0; i < timeline.lanes.size(); i++) {
    double y = TOP + LANE * static_cast<double>(i);
    if (i % 2 == 0) {
      svg += concat({"<rect x=\"0\" y=\"", number(y), "\" width=\"", number(WIDTH), "\" height=\"", number(LANE),
                     "\" fill=\"#f4f6f8\"/>\n"});
    }
    text(svg, 10, y + LANE / 2 + 4, "start", "lane", timeline.lanes[i]);
  }
  // The time axis: ticks at round times from the first start bit.
  svg += concat({"<line x1=\"", number(LEFT), "\" y1=\"", number(axis_y), "\" x2=\"", number(LEFT + plot),
                 "\" y2=\"", number(axis_y), "\" stroke=\"#333\"/>\n"});
  Nanos step = tick_step(span);
  // Counts whole steps, with a tick at both ends of the count: a span of 1 s and a step of 0.2 s
  // give six ticks, 0 to 5.
  for (Nanos tick = 0, ticks = span / step; tick <= ticks; tick++) {
    Nanos t = tick * step;
    double x = x_of(t0 + t);
    svg += concat({"<line x1=\"", number(x), "\" y1=\"", number(TOP), "\" x2=\"", number(x), "\" y2=\"",
                   number(axis_y + 4), "\" stroke=\"#ddd\"/>\n"});
    text(svg, x, axis_y + 16, "middle", "axis", t == 0 ? "0" : duration_text(t));
  }
  // The silences between one frame and the next, whoever sent them.
  Nanos busy_until = t0;
  // Relies on bars being in order of their start. Time before the first bar is not marked as a
  // silence.
  for (std::size_t i = 0; i < bars.size(); i++) {
    const TimelineBar& b = bars[i];
    if (i > 0 && b.start > busy_until) {
      double a = x_of(busy_until), c = x_of(b.start);
      std::string label = duration_text(b.start - busy_until);
      double y = lanes_bottom + GAP_ROW / 2;
      svg += concat({"<line x1=\"", number(a), "\" y1=\"", number(y), "\" x2=\"", number(c), "\" y2=\"", number(y),
                     "\" stroke=\"#999\" stroke-dasharray=\"2,2\"/>\n"});
      // A silence too narrow for its label keeps only the dashed line: "1.82 ms" needs more than 7
      // * 6.2 = 43.4.
      if (c - a > LABEL_CHAR * static_cast<double>(label.size())) text(svg, (a + c) / 2, y - 3, "middle", "gap", label);
    }
    // The latest end so far, not the last bar's end: after frames at 0 to 10 ms and 2 to 3 ms, one
    // at 12 ms follows a silence of 2 ms, not 9.
    busy_until = std::max(busy_until, b.end);
  }
  for (const TimelineBar& b : bars) {
    // Centres the bar in its lane, with (40 - 22) / 2 = 9 free above and below.
    double y = TOP + LANE * static_cast<double>(b.lane) + (LANE - BAR) / 2;
    double x = x_of(b.start);
    double w = std::max(MIN_BAR, x_of(b.end) - x);
    std::string_view fill = FILLS[b.lane % std::size(FILLS)];
    // Built as plain text and escaped once as a whole below, since lane names and frame texts may
    // hold markup characters.
    std::string tip = concat({timeline.lanes[b.lane], ": ", b.text, " (", duration_text(b.end - b.start),
                              b.frames > 1 ? concat({", ", std::to_string(b.frames), " frames"}) : "",
                              marks_text(b.marks), ")"});
    svg += concat({"<rect class=\"", classes(b.marks), "\" x=\"", number(x), "\" y=\"", number(y), "\" width=\"", number(w),
                   "\" height=\"", number(BAR), "\" rx=\"3\" fill=\"", fill, "\"><title>", xml_text(tip),
                   "</title></rect>\n"});
    // Its bytes inside the bar, as many characters as fit.
    auto fits = static_cast<std::size_t>(std::max(0.0, (w - 6) / LABEL_CHAR));
    // A bar 50 wide has room for (50 - 6) / 6.2, so 7 characters. Below three there is no label,
    // as little would be left beside the "~".
    if (fits >= 3 && !b.text.empty()) {
      // Counts and cuts by character, not byte, so a UTF-8 sequence is never split; one place is
      // given up for the "~".
      std::string shown = char_count(b.text) <= fits ? b.text : concat({first_chars(b.text, fits - 1), "~"});
      text(svg, x + 4, y + BAR / 2 + 4, "start", "bar", shown);
    }
  }
  // The legend: a key for each mark drawn.
  double row_y = legend_y;
  for (const MarkStyle& m : MARK_STYLES) {
    if ((drawn & m.mark) == 0) continue;
    // The key has a bar's default fill under its mark's class, so it looks as a marked bar in the
    // first lane does.
    svg += concat({"<rect class=\"key ", m.css_class, "\" x=\"", number(LEFT), "\" y=\"", number(row_y), "\" width=\"",
                   number(LEGEND_KEY), "\" height=\"", number(LEGEND_ROW - 6), "\" rx=\"3\" fill=\"", FILLS[0],
                   "\"/>\n"});
    text(svg, LEFT + LEGEND_KEY + 8, row_y + LEGEND_ROW / 2 + 1, "start", "legend", m.legend);
    row_y += LEGEND_ROW;
  }
  // Fits the height worked out above only while both go by the same `stats` and reply_times.
  if (stats) histograms(svg, timeline, histograms_top);
  svg += "</svg>\n";
  return svg;
}

}  // namespace rs485::bus
