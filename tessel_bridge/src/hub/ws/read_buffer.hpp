// The link's read buffer: what the kernel gave, ahead of both readers. The relay
// takes the frames it knows straight from it (relay.hpp); Beast's reads (the
// handshake's reply, the frames the relay leaves to Beast, the close) are served
// from it, never past the reply's head or the end of the frame Beast is reading,
// so that Beast holds no bytes the relay has yet to see. The socket's thread only.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tessel::hub {

class LinkReadBuffer {
 public:
  /// The longest frame that always fits the buffer whole.
  static constexpr std::size_t kLargestWholeFrame = 80 * 1024;

  LinkReadBuffer() : in_(std::make_unique_for_overwrite<std::uint8_t[]>(kSize)) {}

  /// Bytes read from the kernel and not yet taken.
  std::span<const std::uint8_t> buffered() const noexcept { return {in_.get() + begin_, end_ - begin_}; }
  void consume(std::size_t count) noexcept { begin_ += count; }

  /// Where the next read goes, with room for a whole frame after the bytes not yet
  /// taken; commit() then counts what it brought.
  boost::asio::mutable_buffer free_end() {
    make_room();
    return {in_.get() + end_, kSize - end_};
  }
  void commit(std::size_t count) noexcept { end_ += count; }

  /// The error, or the end of the stream, that reading met. Once set it stays.
  const boost::system::error_code& read_error() const noexcept { return read_error_; }
  void note_read_error(const boost::system::error_code& ec) noexcept {
    if (ec && !read_error_) read_error_ = ec;
  }

  /// The handshake is done: from now on Beast's reads end where its frame ends.
  void begin_frames() noexcept { read_mode_ = ReadMode::Frames; }

  /// Copies into `buffers` what Beast may have now; 0 when more must be read first.
  template <class MutableBuffers>
  std::size_t serve_beast(const MutableBuffers& buffers) {
    const std::size_t count = servable(boost::asio::buffer_size(buffers));
    if (count == 0) return 0;
    boost::asio::buffer_copy(buffers, boost::asio::const_buffer(in_.get() + begin_, count));
    consume(count);
    return count;
  }

 private:
  enum class ReadMode {
    ReplyHead,  ///< the handshake's reply: up to the blank line that ends its head
    Anything,   ///< after that head, until the handshake is done (an error page's body)
    Frames,     ///< the open WebSocket: up to the end of the frame Beast is reading
  };

  static constexpr std::size_t kSize = 2 * kLargestWholeFrame;

  std::size_t servable(std::size_t room);
  void make_room();

  std::unique_ptr<std::uint8_t[]> in_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  boost::system::error_code read_error_;
  ReadMode read_mode_ = ReadMode::ReplyHead;
  int reply_head_matched_ = 0;          // ReplyHead: how much of "\r\n\r\n" the last bytes served end with
  std::uint64_t beast_frame_left_ = 0;  // Frames: what Beast has yet to get of its frame
};

}  // namespace tessel::hub
