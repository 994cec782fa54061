// A gensio link's line settings: the frame the driver programmed, and RS-485 mode.
#include "backends/gensio_link.h"

namespace rs485 {

void GensioLink::on_setting_done(sergensio*, int err, unsigned int, void* data) {
  // Only a baud reply carries a rate to compare; nullopt keeps setting_done from reading a parity
  // or size value as one.
  static_cast<GensioLink*>(data)->setting_done(err, std::nullopt);
}

void GensioLink::on_baud_done(sergensio*, int err, unsigned int value, void* data) {
  static_cast<GensioLink*>(data)->setting_done(err, value);
}

// Frames that change while replies are pending are not queued: the last reply calls this again,
// which loads only the newest one.
void GensioLink::apply_frame() {
  if (sio_ == nullptr || settings_in_flight_ > 0) return;
  std::uint32_t key = frame.load();
  if (key == applied_) return;
  Frame want = frame_of(key);
  Frame had = frame_of(applied_);
  // Recorded before any reply, so a refused frame is not asked for again until the driver programs
  // another or the device reopens, which resets this to POWER_ON_KEY.
  applied_ = key;
  requested_ = want;
  unsigned parity = SERGENSIO_PARITY_NONE;
  if (want.parity()) {
    bool even = (want.lcr & UART_LCR_EPAR) != 0;
    // With stick parity the even bit picks the constant level: LCR 0x3B gives space, 0x2B mark,
    // while 0x1B is plain even.
    if ((want.lcr & UART_LCR_SPAR) != 0) {
      parity = even ? SERGENSIO_PARITY_SPACE : SERGENSIO_PARITY_MARK;
    } else {
      parity = even ? SERGENSIO_PARITY_EVEN : SERGENSIO_PARITY_ODD;
    }
  }
  unsigned stop = (want.lcr & UART_LCR_STOP) != 0 ? 2 : 1;
  request(sergensio_baud(sio_, want.rate(), &GensioLink::on_baud_done, this));
  request(sergensio_datasize(sio_, static_cast<unsigned>(want.data_bits()),
                             &GensioLink::on_setting_done, this));
  request(sergensio_parity(sio_, parity, &GensioLink::on_setting_done, this));
  request(sergensio_stopbits(sio_, stop, &GensioLink::on_setting_done, this));
  bool brk = (want.lcr & UART_LCR_SBC) != 0;
  // Break is sent only when it changes; after an open, `had` has LCR 0, so a break still set is
  // sent again.
  if (brk != ((had.lcr & UART_LCR_SBC) != 0)) {
    request(sergensio_sbreak(sio_, brk ? SERGENSIO_BREAK_ON : SERGENSIO_BREAK_OFF,
                             &GensioLink::on_setting_done, this));
  }
}

void GensioLink::request(int rv) {
  if (rv == 0) {
    // Only an accepted request gets a reply, so only those count; counting a failed one would
    // block every later frame.
    settings_in_flight_++;
  } else {
    report_setting_problem(std::string("cannot send line settings: ") + gensio_err_to_str(rv));
  }
}

void GensioLink::setting_done(int err, std::optional<unsigned> rate) {
  if (settings_in_flight_ == 0 || state_ != State::open) return;  // a reply for a closed connection
  settings_in_flight_--;
  if (err != 0) {
    // Names requested_, since `frame` may have moved on while the reply was under way.
    report_setting_problem(std::to_string(requested_.rate()) + " bit/s, " +
                           std::to_string(requested_.data_bits()) + " data bits: " +
                           gensio_err_to_str(err));
  } else if (rate && *rate != requested_.rate()) {
    report_setting_problem("asked for " + std::to_string(requested_.rate()) + " bit/s, it took " +
                           std::to_string(*rate));
  }
  if (settings_in_flight_ == 0) apply_frame();
}

void GensioLink::report_setting_problem(const std::string& what) {
  std::string text = "the device refuses line settings: " + what;
  if (text == setting_problem_) return;
  setting_problem_ = text;
  report(text);
}

void GensioLink::apply_rs485() {
  // dev_fd_ is set only for a local serial device that gave its descriptor, so network ports stop
  // here.
  if (!setting_.rs485 || dev_fd_ < 0) return;
  report_rs485(rs485_.apply(dev_fd_, *setting_.rs485));
}

void GensioLink::report_rs485(const std::string& text) {
  if (text == shown_rs485_) return;
  shown_rs485_ = text;
  report(text);
}

}  // namespace rs485
