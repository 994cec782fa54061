// The hub's line: each character from its sender to every listener, collisions
// marked (also on characters already handed out), and listeners' queues written
// when delivery says.
#include "hub/hub.h"

#include <algorithm>

#include "hub/record_check.h"
#include "wire/concat.h"

namespace rs485::bus {

namespace {

// A listener that stops reading loses its oldest characters past this.
constexpr std::size_t MAX_OUTBOX = 8192;
constexpr std::uint64_t TRIM_STRETCH = 256;

}  // namespace

bool Hub::relay(Client& sender, CharRecord rec) {
  RecordCheck check = check_record(rec, monotonic_now(), sender.line_free);
  if (check.verdict == RecordVerdict::hang_up) {
    hang_up(sender, check.why);
    return false;
  }
  if (check.verdict == RecordVerdict::drop) {
    sender.dropped++;
    return true;
  }
  sender.line_free = rec.end();
  rec.id = next_id_++;
  rec.sender_pid = sender.pid;
  rec.com = sender.com;
  rec.flags = 0;
  rec.peer = sender.peer();
  sender.last_frame = rec.frame();
  sender.chars_sent++;
  relayed_++;
  int sfd = sender.fd.get();
  if (conversation_[0] != sfd) conversation_ = {sfd, conversation_[0]};
  if (auto named = sender.head.take(rec)) {
    addressed_ = *named;
  } else if (sender.head.answer()) {
    addressed_ = NO_ADDRESS;
  }
  line_settled_ = !sender.head.naming();
  detect_collision(rec, sfd);
  bool reaches_stations = faults_.pass(rec);
  hand_out(rec, sfd, sender.echo, reaches_stations);
  return true;
}

// Monitors see the line itself: every character, when it was on the wire.
void Hub::hand_out(const CharRecord& rec, int sender_fd, bool sender_echo, bool to_stations) {
  CharRecord late = rec;
  late.start = saturating_add(rec.start, faults_.delay());
  // Worked out once for every listener: a big bus has hundreds.
  Nanos now = monotonic_now();
  pending_.push_back(Outgoing{Queued::of(rec, now), Queued::of(late, now), sender_fd, sender_echo, to_stations});
}

// Every character gets the next id just before it waits here, so those waiting
// have consecutive ids: one is found by its distance from the first.
Hub::Outgoing* Hub::pending(std::uint32_t id) {
  if (pending_.empty()) return nullptr;
  std::uint32_t at = id - pending_.front().on_line.rec.id;
  if (at < pending_.size() && pending_[at].on_line.rec.id == id) return &pending_[at];
  return nullptr;
}

void Hub::hand_out_pending() {
  if (pending_.empty()) return;
  for (const Outgoing& o : pending_) {
    if (o.to_stations) log_.append(LogEntry{o.as_heard.rec, o.sender_fd, o.sender_echo});
  }
  // Usually the characters of one sender's message: every station that hears them
  // takes them in one piece.
  const Outgoing& head = pending_.front();
  const bool one_piece = pending_.size() <= MAX_OUTBOX &&
                         std::all_of(pending_.begin(), pending_.end(), [&](const Outgoing& o) {
                           return o.sender_fd == head.sender_fd && o.sender_echo == head.sender_echo &&
                                  o.to_stations;
                         });
  Piece whole;
  if (one_piece) {
    for (const Outgoing& o : pending_) whole.add(o.as_heard);
  }
  for (auto& [fd, c] : clients_) {
    if (one_piece && c->on_log()) {
      if (c->hears(head.sender_fd, head.sender_echo)) queue_logged(*c, pending_.size(), whole);
      continue;
    }
    Piece piece;
    for (const Outgoing& o : pending_) {
      if (!c->hears(o.sender_fd, o.sender_echo)) continue;
      if (c->kind == ClientKind::monitor) {
        queue(*c, o.on_line);
      } else if (!o.to_stations) {
        continue;
      } else if (Streaming* s = c->streaming()) {
        s->line.hear(o.as_heard.rec);
      } else {
        piece.add(o.as_heard);
      }
    }
    if (piece.count > 0) queue_logged(*c, piece.count, piece);
  }
  pending_.clear();
}

// A full outbox loses its oldest characters to make room.
void Hub::queue(Client& c, std::span<const CharRecord> recs, const Piece& piece) {
  Hearing& h = c.hearing();
  if (h.outbox.empty()) h.first_queued = piece.first_now;
  const std::size_t room = MAX_OUTBOX - recs.size();  // callers hand at most MAX_OUTBOX
  if (h.outbox.size() > room) {
    std::size_t excess = h.outbox.size() - room;
    h.outbox.erase(h.outbox.begin(), h.outbox.begin() + static_cast<std::ptrdiff_t>(excess));
    c.dropped += excess;
  }
  h.outbox.insert(h.outbox.end(), recs.begin(), recs.end());
  h.queued = h.outbox.size();
  h.took(piece);
}

// The same for a station: the characters are in the log already, after its cursor.
void Hub::queue_logged(Client& c, std::size_t count, const Piece& piece) {
  Hearing& h = c.hearing();
  if (h.queued == 0) h.first_queued = piece.first_now;
  h.queued += count;
  if (h.queued > MAX_OUTBOX) {
    std::size_t excess = h.queued - MAX_OUTBOX;
    c.dropped += excess;
    h.queued = MAX_OUTBOX;
    for (; excess > 0; h.cursor++) {
      const Origin& o = log_.origin(h.cursor);
      if (c.hears(o.sender_fd, o.sender_echo)) excess--;
    }
  }
  h.took(piece);
}

// Once per peer, it is gone after this; a flood of them is said in powers of two.
void Hub::hang_up(Client& c, std::string_view why) {
  if (std::uint64_t n = diagnostics_.count(Notice::hung_up)) {
    std::string who = c.streaming() ? concat({"tcp ", c.peer().text()})
                            : concat({"pid ", std::to_string(c.pid), " COM", std::to_string(c.com)});
    diagnostics_.say(concat({"hung up on ", who, ": it sent ", why,
                             n > 1 ? concat({"; ", std::to_string(n), " hung up so far"}) : ""}));
  }
  int fd = c.fd.get();
  if (!c.streaming()) refuse(std::move(c.fd), concat({"this hub hung up: you sent ", why}));
  drop(fd);
}

void Hub::detect_collision(CharRecord& rec, int sender_fd) {
  for (const RecentChar& r : recent_.add(rec, sender_fd)) {
    collisions_++;
    garble_delivered(r.rec, r.sender);
  }
  if (rec.garbled()) collisions_++;
}

// The character went out clean to some listeners before its collision was known.
// Relay latency is well below a character time, so the notice still reaches them
// before the character shows.
void Hub::garble_delivered(const CharRecord& rec, int sender_fd) {
  if (Outgoing* o = pending(rec.id)) {
    // Not handed out yet: it goes to every listener marked.
    o->on_line.rec.flags |= CHAR_GARBLED;
    o->as_heard.rec.flags |= CHAR_GARBLED;
    return;
  }
  auto sender = clients_.find(sender_fd);
  bool echo = sender != clients_.end() && sender->second->echo;
  // In the log, one mark serves every station that has not been sent it yet.
  std::optional<std::uint64_t> logged = log_.find(rec.id);
  if (logged) log_.rec(*logged).flags |= CHAR_GARBLED;
  for (auto& [fd, c] : clients_) {
    if (!c->hears(sender_fd, echo)) continue;
    if (Streaming* s = c->streaming()) {
      s->line.garble(rec.id);
      continue;
    }
    Hearing& h = c->hearing();
    if (c->on_log()) {
      if (!logged || h.cursor <= *logged) continue;
      h.garbles.push_back(rec.id);
      continue;
    }
    auto queued = std::find_if(h.outbox.rbegin(), h.outbox.rend(), [&](const CharRecord& q) { return q.id == rec.id; });
    if (queued != h.outbox.rend()) {
      queued->flags |= CHAR_GARBLED;
    } else {
      h.garbles.push_back(rec.id);
    }
  }
}

void Hub::queue(Client& c, const Queued& q) {
  Piece piece;
  piece.add(q);
  queue(c, std::span<const CharRecord>(&q.rec, 1), piece);
}

Queued Queued::of(const CharRecord& rec, Nanos now) {
  Nanos end = rec.end();
  return Queued{rec, now, end, saturating_add(end, rec.frame().char_time()), is_line_end(rec)};
}

Backlog Hub::backlog(const Client& c) const {
  const Hearing& h = c.hearing();
  int fd = c.fd.get();
  bool addressed = addressed_ != NO_ADDRESS && c.address == addressed_;
  // The last sender but one, ours, waits while a command's address is unsettled (it
  // hears it before the line ends) and then hears it at once only if it is named:
  // unless it has the line's start already.
  bool waits = c.address != NO_ADDRESS && !h.mid_line && (!line_settled_ || addressed_ != NO_ADDRESS);
  bool previous = fd == conversation_[1] && !waits;
  return Backlog{.monitor = c.kind == ClientKind::monitor,
                 .in_conversation = fd == conversation_[0] || previous || addressed,
                 .waiting_to_write = c.waiting_to_write,
                 .has_garbles = !h.garbles.empty(),
                 .queued = h.queued,
                 .first_queued = h.first_queued,
                 .newest_end = h.queued == 0 ? 0 : h.newest_end,
                 .quiet_at = h.quiet_at,
                 .has_line_end = h.has_line_end,
                 .last_flush = h.last_flush,
                 .slot = c.slot,
                 .outside = c.kind == ClientKind::pty || c.kind == ClientKind::bridge};
}

// A batched station gets whole lines only, so it never waits (counting status
// reads) for the rest of a line that sits here.
void Hub::flush(Client& c, bool whole_lines) {
  Hearing& h = c.hearing();
  int fd = c.fd.get();
  if (!h.garbles.empty()) {
    Message m(MsgType::garble);
    m.add_all(std::span<const std::uint32_t>(h.garbles));
    SendResult r = send_message(fd, m);
    if (r == SendResult::closed) return drop(fd);
    if (r == SendResult::sent) h.garbles.clear();
  }
  std::size_t count = deliverable(waiting(c), whole_lines);
  std::size_t sent = 0;
  RunCursor from;
  while (sent < count) {
    std::size_t n = std::min(MAX_RECORDS, count - sent);
    SendResult r = send_runs(fd, from, n);
    if (r == SendResult::closed) return drop(fd);
    if (r == SendResult::full) {
      c.waiting_to_write = true;
      rewatch(c);
      break;
    }
    from = advance(from, n);
    sent += n;
  }
  if (sent > 0) h.mid_line = !is_line_end(last_before(from));
  consume(c, from, sent);
}

// One message of the `n` records from `from` on, sent from where they lie.
SendResult Hub::send_runs(int fd, RunCursor from, std::size_t n) {
  pieces_.clear();
  for (std::size_t left = n; left > 0; from = RunCursor{from.run + 1, 0}) {
    std::span<const CharRecord> piece = runs_[from.run].subspan(from.offset);
    piece = piece.first(std::min(piece.size(), left));
    pieces_.push_back(piece);
    left -= piece.size();
  }
  return send_chars(fd, pieces_);
}

Hub::RunCursor Hub::advance(RunCursor at, std::size_t n) const {
  while (n > 0 && at.run < runs_.size()) {
    std::size_t here = std::min(n, runs_[at.run].size() - at.offset);
    n -= here;
    at.offset += here;
    if (at.offset == runs_[at.run].size()) at = RunCursor{at.run + 1, 0};
  }
  return at;
}

const CharRecord& Hub::last_before(RunCursor at) const {
  if (at.offset > 0) return runs_[at.run][at.offset - 1];
  return runs_[at.run - 1].back();
}

std::span<const std::span<const CharRecord>> Hub::waiting(const Client& c) {
  const Hearing& h = c.hearing();
  runs_.clear();
  runs_at_.clear();
  if (!c.on_log()) {
    if (!h.outbox.empty()) runs_.push_back(h.outbox);
    return runs_;
  }
  // Runs of the log it hears (it skips what it sent itself), cut where the ring wraps.
  std::size_t total = 0;
  for (std::uint64_t at = h.cursor; at < log_.end() && total < h.queued;) {
    if (!c.hears(log_.origin(at).sender_fd, log_.origin(at).sender_echo)) {
      at++;
      continue;
    }
    std::span<const CharRecord> run = log_.run(at, h.queued - total);
    std::size_t n = 1;
    while (n < run.size() && c.hears(log_.origin(at + n).sender_fd, log_.origin(at + n).sender_echo)) n++;
    runs_.push_back(run.first(n));
    runs_at_.push_back(at);
    total += n;
    at += n;
  }
  return runs_;
}

// After waiting(c): the `sent` of them before `at` are gone.
void Hub::consume(Client& c, RunCursor at, std::size_t sent) {
  Hearing& h = c.hearing();
  h.last_flush = monotonic_now();
  if (c.on_log()) {
    h.cursor = at.run < runs_.size() ? runs_at_[at.run] + at.offset : log_.end();
  } else {
    h.outbox.erase(h.outbox.begin(), h.outbox.begin() + static_cast<std::ptrdiff_t>(sent));
    if (!runs_.empty()) runs_[0] = h.outbox;
    at = RunCursor{};
  }
  h.queued = 0;
  h.has_line_end = false;
  for (std::size_t i = at.run; i < runs_.size(); i++) {
    std::span<const CharRecord> left = runs_[i].subspan(i == at.run ? at.offset : 0);
    h.queued += left.size();
    h.has_line_end = h.has_line_end || std::any_of(left.begin(), left.end(), is_line_end);
  }
  if (h.queued == 0) {
    h.quiet_at = 0;
  } else {
    h.first_queued = h.last_flush;
  }
}

// A walk over every client, so it waits for a stretch of new entries: what the
// log keeps longer only costs memory.
void Hub::trim_log() {
  if (log_.begin() == log_.end()) return;  // the usual idle turn: no walk over the clients
  if (log_.end() - trimmed_at_ < TRIM_STRETCH) return;
  trimmed_at_ = log_.end();
  std::uint64_t keep = log_.end();
  for (const auto& [fd, c] : clients_) {
    if (c->on_log() && c->listens()) keep = std::min(keep, c->hearing().cursor);
  }
  log_.drop_before(keep);
}

}  // namespace rs485::bus
