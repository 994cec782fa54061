// One gensio port's connection: the rings and flags the station's thread and the
// event loop share, and the state machine only the loop thread runs. The device is
// opened, lost, retried every GENSIO_RETRY_INTERVAL and closed here; each problem is told
// once, naming the port.
#ifndef RS485_GENSIO_LINK_H
#define RS485_GENSIO_LINK_H

#include <gensio/gensio.h>
#include <gensio/sergensio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backends/gensio_loop.h"
#include "backends/gensio_report.h"
#include "backends/gensio_setting.h"
#include "backends/rs485_mode.h"
#include "backends/spsc_ring.h"
#include "common/frame.h"
#include "common/uart_regs.h"
#include "common/unique_fd.h"
#include "model/uart16550.h"

namespace rs485 {

constexpr std::size_t RX_RING = 4096;
constexpr std::size_t TX_RING = 4096;

// Both sides agree on the frame as one word: divisor and LCR's format bits.
constexpr std::uint8_t LCR_FORMAT = static_cast<std::uint8_t>(~UART_LCR_DLAB);
constexpr std::uint32_t frame_key(const Frame& f) { return f.divisor << 8 | (f.lcr & LCR_FORMAT); }
constexpr Frame frame_of(std::uint32_t key) {
  return Frame{key >> 8, static_cast<std::uint8_t>(key & LCR_FORMAT)};
}
// What the UART holds before anything programs it; a device keeps its opening
// settings until the driver moves away from this.
constexpr std::uint32_t POWER_ON_KEY = frame_key(Frame{Uart16550::POWER_ON_DIVISOR, 0});

struct RxItem {
  Nanos arrived = 0;
  std::uint8_t byte = 0;
};

// Bytes, and the driver's other doings in the order it did them.
struct TxItem {
  enum class Kind : std::uint8_t { byte, frame, flush_rx, flush_tx };
  Kind kind = Kind::byte;
  std::uint8_t byte = 0;
};

class GensioLink final : public GensioLoopMember {
 public:
  // `com` 0: no COM port; messages name the setting alone. Messages go to stderr
  // unless `report` takes them.
  GensioLink(GensioSetting setting, int com, GensioReporter report, GensioLoop& loop);

  // Shared by both threads.
  SpscRing<RxItem, RX_RING> rx;  // loop -> station
  SpscRing<TxItem, TX_RING> tx;  // station -> loop
  std::atomic<std::uint32_t> frame{POWER_ON_KEY};  // the frame the driver programmed last
  std::atomic<bool> busy{false};  // the loop holds output that is not on the line yet
  std::atomic<bool> open{false};

  int wake_fd() const { return wake_.get(); }

  // Before start: the device is read only while `rx` holds fewer than `limit` bytes
  // (0: always, and a full ring overruns, as a UART's FIFO does). A bridge's line
  // takes the device's bytes at its own pace; the rest wait in the device, whose
  // buffers and flow control hold its writer back.
  void pace_reading(std::size_t limit) { read_limit_ = limit; }
  // Paced reading stopped at the limit: the loop must be asked to resume.
  std::atomic<bool> reading_held{false};

  // Station thread: hands `bytes` to gensio at once, when the device is open and the
  // loop holds nothing that must go first; the count taken, or nothing when they must
  // go through `tx`. Saves waking the loop thread for every line the station sends.
  // The lock it takes is held by the loop only around gensio calls that never block.
  std::optional<std::size_t> write_now(std::span<const std::uint8_t> bytes);
  // Station thread: empties a local device's receive queue at once, as a receiver
  // FIFO reset does; false when none is open and the loop must, once it is.
  bool flush_input_now();
  // Station thread, after write_now took everything: whether the device still holds
  // some of it. Clears `busy` once it is all out, so that the loop need not be woken
  // for every line only to find that out. False as well once the loop took over.
  bool still_sending_direct();
  // Station thread: the station is about to look at `rx` for its next wait. Arrivals
  // wake it only while it found nothing there: with something in hand, it wakes by
  // itself when that is due and sees what came meanwhile.
  void looking_at_rx() {
    station_empty_.store(true);
    if (!rx.empty()) station_empty_.store(false);
  }
  GensioLoop& loop() { return loop_; }

  // Station thread: waits until the loop has closed the device (bounded).
  void wait_closed(std::chrono::steady_clock::duration limit);

  // Loop thread only, from here on.
  void start();
  // Ends the link: output drains until `deadline`, then the device is closed for good.
  void finish(Nanos deadline);
  // After finish() completed: the timers go; the loop forgets the link.
  void release() override;
  bool finished() const { return state_ == State::finished; }
  // Hands what the station wrote to gensio, in order.
  void pump_tx() override;
  // Paced reading goes on, when it was held.
  void resume_reading();

 private:
  enum class State { idle, opening, open, closing, waiting, finished };

  static int on_event(gensio* io, void* data, int event, int err, unsigned char* buf,
                      gensiods* buflen, const char* const* auxdata);
  static void on_open_done(gensio* io, int err, void* data);
  static void on_close_done(gensio* io, void* data);
  static void on_retry_timer(gensio_timer* t, void* data);
  static void on_drain_timer(gensio_timer* t, void* data);
  static void on_finish_timer(gensio_timer* t, void* data);
  static void on_setting_done(sergensio* sio, int err, unsigned int value, void* data);
  static void on_baud_done(sergensio* sio, int err, unsigned int value, void* data);

  void report(const std::string& what);
  void wake_station();

  void open_device();
  void opened(int err);
  void failed(int err, const std::string& log);
  void wait_to_retry();
  void find_socket();
  void lost(int err);
  void begin_close(bool restore);
  void closed();
  void check_finish();
  int event(gensio* io, int event, int err, unsigned char* buf, gensiods* buflen);
  void handle_marker(const TxItem& m);
  // A FIFO reset reaching the device: its receive queue, or its transmit queue.
  void flush_device(bool receiver);

  // The device takes the frame the driver programmed last; one set of requests is in
  // flight at a time, and a newer frame follows when its replies are in.
  void apply_frame();
  void request(int rv);
  // `rate` is what the device reports it took, for the baud request.
  void setting_done(int err, std::optional<unsigned> rate);
  void report_setting_problem(const std::string& what);
  void apply_rs485();
  void report_rs485(const std::string& text);
  // Output handed over; TEMT may show once the kernel has none left either.
  void settle();
  // What the device's driver still holds to send; 0 without a device or an answer.
  // The station thread asks it too, under io_mutex_ while direct_ holds.
  int device_queue() const;

  const GensioSetting setting_;
  const std::string name_;
  GensioReporter report_;
  GensioLoop& loop_;
  UniqueFd wake_;  // eventfd: the loop tells the station something changed

  std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;  // under mutex_

  // Held by the station thread in write_now, by the loop while it writes or hands
  // gensio a marker and while it closes.
  std::mutex io_mutex_;
  bool direct_ = false;  // under io_mutex_: open, and the loop holds no output
  bool device_open_ = false;  // under io_mutex_: dev_fd_ is the open device
  // dev_fd_ is set before direct_ and device_open_ and cleared after them: while
  // either holds, the station thread may use the device under io_mutex_.
  std::atomic<bool> station_empty_{true};  // the station last found `rx` empty
  std::size_t read_limit_ = 0;

  // Loop thread only.
  State state_ = State::idle;
  gensio* io_ = nullptr;
  sergensio* sio_ = nullptr;
  int dev_fd_ = -1;
  int tcp_fd_ = -1;  // the socket under a network serial port
  gensio_timer* retry_timer_ = nullptr;
  gensio_timer* drain_timer_ = nullptr;
  gensio_timer* finish_timer_ = nullptr;
  std::vector<std::uint8_t> out_;
  std::uint32_t applied_ = POWER_ON_KEY;
  Frame requested_;
  int settings_in_flight_ = 0;
  std::string problem_;
  std::string setting_problem_;
  Rs485ModeKeeper rs485_;
  std::string shown_rs485_;
  bool finishing_ = false;
  Nanos finish_deadline_ = 0;
};

}  // namespace rs485

#endif
