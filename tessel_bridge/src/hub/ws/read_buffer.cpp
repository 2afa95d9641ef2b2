#include "hub/ws/read_buffer.hpp"

#include <algorithm>
#include <cstring>

#include "hub/ws/server_frame.hpp"

namespace tessel::hub {

void LinkReadBuffer::make_room() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (kSize - end_ < kLargestWholeFrame) {
    // What is left is the start of one frame: moving it keeps room for the whole frame.
    std::memmove(in_.get(), in_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
}

std::size_t LinkReadBuffer::servable(std::size_t room) {
  const auto bytes = buffered();
  switch (read_mode_) {
    case ReadMode::ReplyHead: {
      // Only up to the head's end: the first frames may follow it in the same read.
      static constexpr char kHeadEnd[] = "\r\n\r\n";
      const std::size_t limit = std::min(room, bytes.size());
      for (std::size_t i = 0; i < limit; ++i) {
        const char c = static_cast<char>(bytes[i]);
        if (c == kHeadEnd[reply_head_matched_]) {
          ++reply_head_matched_;
        } else {
          reply_head_matched_ = c == '\r' ? 1 : 0;
        }
        if (reply_head_matched_ == 4) {
          read_mode_ = ReadMode::Anything;
          return i + 1;
        }
      }
      return limit;
    }
    case ReadMode::Anything:
      return std::min(room, bytes.size());
    case ReadMode::Frames:
      if (beast_frame_left_ == 0) {
        const auto head = read_frame_head(bytes);
        if (!head) return 0;
        beast_frame_left_ = head->frame_size();
      }
      const auto count =
          static_cast<std::size_t>(std::min<std::uint64_t>(beast_frame_left_, std::min(room, bytes.size())));
      beast_frame_left_ -= count;
      return count;
  }
  return 0;
}

}  // namespace tessel::hub
