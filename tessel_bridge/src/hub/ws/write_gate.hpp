// Two ways write to the link's socket: the sender's own frames, straight into the
// kernel's buffer from whichever thread sends, and Beast's writes (a pong, the
// close, a message the direct way left to it) on the socket's thread. The gate lets
// one of them write at a time so that frames from both reach the wire whole: while
// Beast writes, the direct way stands aside, and while the rest of a direct frame
// that the kernel took only in part is on its way, Beast's next write waits for it.
// Once a close is under way, only Beast writes.
//
// Beast writes a frame in one or more writes, and the kernel may take each in
// pieces: the gate follows Beast's frames through the bytes the kernel took, so
// that it opens only where one of Beast's frames ends, and it takes a write for a
// close frame only where a frame begins.
#pragma once

#include <array>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

namespace tessel::hub {

enum class Direct {
  Written,  ///< all of the frame is in the kernel's buffer
  Partly,   ///< the kernel took `written` bytes; the rest must follow before anything else
  NotNow,   ///< another write is under way, or direct writes are stopped
  Failed,   ///< the socket refused it (`ec`)
};

struct DirectResult {
  Direct outcome;
  std::size_t written = 0;
  boost::system::error_code ec;
};

class WriteGate {
 public:
  /// Direct writes may begin: the WebSocket is open.
  void open_direct();
  /// From now on only Beast writes: a close is under way, or the link is over.
  void stop_direct();

  /// Any thread. Runs `write` (the system call, giving a DirectResult) when nothing
  /// else is being written, holding the gate over it; NotNow otherwise.
  template <class Write>
  DirectResult direct(Write write) {
    std::lock_guard lock(mutex_);
    if (!open_ || beast_writing_ || rest_on_its_way_) return {Direct::NotNow, 0, {}};
    DirectResult result = write();
    if (result.outcome == Direct::Partly) rest_on_its_way_ = true;
    return result;
  }
  /// The socket's thread, once the rest of a Partly frame is out.
  void rest_done();

  /// The socket's thread: one write of Beast's is about to begin with `first_byte`
  /// (none for an empty write). False when it must wait for the rest of a direct
  /// frame: the caller starts it again after rest_done.
  bool beast_begins(std::optional<std::uint8_t> first_byte);
  /// The socket's thread: of the bytes that write began with, the kernel took
  /// these (one call per piece, in order).
  void beast_wrote(std::span<const std::uint8_t> bytes);
  /// The socket's thread: that write has completed. Direct writes may go again once
  /// Beast's frame is whole; a write that failed inside a frame leaves them out.
  void beast_write_done();

 private:
  std::mutex mutex_;
  // Held around each direct write and each change of the state below, so that a
  // direct write and Beast's writes never overlap and the socket is not closed
  // under a direct write (every close follows stop_direct).
  bool open_ = false;
  bool beast_writing_ = false;
  bool rest_on_its_way_ = false;

  // Where Beast's output stands, the socket's thread only: within a frame's head
  // (its bytes so far), or with payload bytes of a frame still to come.
  bool at_frame_boundary() const noexcept { return head_got_ == 0 && payload_left_ == 0; }
  std::array<std::uint8_t, 14> head_{};
  std::size_t head_got_ = 0;
  std::uint64_t payload_left_ = 0;
};

}  // namespace tessel::hub
