// tessel_hub's pure parts: the frame syntax of send, the dump lines, the command
// line and what each hub item shows. The commands themselves are tested as a
// process against the simulated hub (test/test_hub_tool.py).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.hpp"
#include "base/task_failure.hpp"
#include "base/utf8.hpp"
#include "dump_command.hpp"
#include "frame_text.hpp"
#include "hub/schema.hpp"
#include "run_command.hpp"

namespace tessel::hub_tool {
namespace {

using namespace std::chrono_literals;

// ---- send's frame syntax --------------------------------------------------------

struct SendCase {
  std::string_view text;
  bool ok;
  std::uint32_t id;                // when ok
  std::vector<std::uint8_t> data;  // when ok
  std::string_view error_part;     // when refused: a piece of the message
};

void PrintTo(const SendCase& c, std::ostream* os) { *os << quote_literal(c.text); }

class SendFrameSyntax : public ::testing::TestWithParam<SendCase> {};

TEST_P(SendFrameSyntax, TakesOrRefusesAsCansendDoes) {
  const auto& c = GetParam();
  auto frame = parse_send_frame(c.text);
  if (c.ok) {
    ASSERT_TRUE(frame.ok()) << frame.error();
    EXPECT_EQ(frame->id, c.id);
    EXPECT_EQ(frame->data, c.data);
    EXPECT_TRUE(frame->ext_id);
    EXPECT_FALSE(frame->can_fd);
  } else {
    ASSERT_FALSE(frame.ok());
    EXPECT_NE(frame.error().find(c.error_part), std::string::npos) << frame.error();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, SendFrameSyntax,
    ::testing::Values(SendCase{"01020304#0908", true, 0x01020304, {0x09, 0x08}, {}},
                      SendCase{"1fffffff#", true, 0x1FFFFFFF, {}, {}},
                      SendCase{"0D000001#11.22.33.", true, 0x0D000001, {0x11, 0x22, 0x33}, {}},
                      SendCase{"00000000#0102030405060708", true, 0, {1, 2, 3, 4, 5, 6, 7, 8}, {}},
                      SendCase{"20000000#", false, 0, {}, "above 1FFFFFFF"},
                      SendCase{"123#11", false, 0, {}, "write it with 8 digits (00000123)"},
                      SendCase{"1234567#", false, 0, {}, "exactly 8 hex digits"},
                      SendCase{"012345678#", false, 0, {}, "exactly 8 hex digits"},
                      SendCase{"01020304#010203040506070809", false, 0, {}, "9 data bytes, at most 8"},
                      SendCase{"01020304#R", false, 0, {}, "remote frame (#R) cannot be sent through the hub"},
                      SendCase{"01020304#R4", false, 0, {}, "remote frame (#R) cannot be sent through the hub"},
                      SendCase{"01020304#123", false, 0, {}, "expected ID#DATA"},
                      SendCase{"01020304#..12", false, 0, {}, "expected ID#DATA"},
                      SendCase{"01020304##1AA", false, 0, {}, "expected ID#DATA"},
                      SendCase{"0102030g#", false, 0, {}, "expected ID#DATA"},
                      SendCase{"01020304", false, 0, {}, "expected ID#DATA"},
                      // A hostile argument comes back escaped.
                      SendCase{"\x1b[2J#", false, 0, {}, "\"\\u{1b}[2J#\""}));

TEST(SendLines, TakeBareFramesAndLogLinesAndSkipBlanksAndComments) {
  auto bare = parse_send_line("  01020304#0908 \r");
  ASSERT_TRUE(bare.ok()) << bare.error();
  ASSERT_TRUE(bare->has_value());
  EXPECT_EQ((*bare)->id, 0x01020304u);

  // What dump prints goes back in unchanged, whatever the interface's name.
  auto logged = parse_send_line("(1700000000.123456) tsl_vehicle 01000002#AABB");
  ASSERT_TRUE(logged.ok()) << logged.error();
  ASSERT_TRUE(logged->has_value());
  EXPECT_EQ((*logged)->id, 0x01000002u);
  EXPECT_EQ((*logged)->data, (std::vector<std::uint8_t>{0xAA, 0xBB}));

  for (std::string_view skipped : {"", "   ", "\t", "# a comment", "  #01020304#11"}) {
    auto line = parse_send_line(skipped);
    ASSERT_TRUE(line.ok()) << skipped;
    EXPECT_FALSE(line->has_value()) << skipped;
  }

  for (std::string_view refused :
       {"(1700000000.1234) hub 01020304#11", "(1700000000.123456) hub 123#11", "01020304#11 01020304#22"}) {
    EXPECT_FALSE(parse_send_line(refused).ok()) << refused;
  }
}

// ---- dump lines ---------------------------------------------------------------------

TEST(DumpLines, NameTheChannelOfExtendedIdentifiersAndHubOtherwise) {
  const auto at = std::chrono::system_clock::time_point(1700000000s + 42us);
  struct Case {
    hub::OrvStdCanMsg frame;
    std::string_view line;
  };
  const Case cases[] = {
      {{.id = 0x00000001, .data = {0x01}, .ext_id = true}, "(1700000000.000042) tsl_all 00000001#01"},
      {{.id = 0x01ABCDEF, .data = {0xDE, 0xAD}, .ext_id = true}, "(1700000000.000042) tsl_vehicle 01ABCDEF#DEAD"},
      {{.id = 0x0D000000, .ext_id = true}, "(1700000000.000042) tsl_sandbox 0D000000#"},
      {{.id = 0x0E000000, .data = {0x0E}, .ext_id = true}, "(1700000000.000042) hub 0E000000#0E"},
      {{.id = 0x1F000000, .ext_id = true}, "(1700000000.000042) hub 1F000000#"},
      // A standard identifier has 3 digits and no channel, even when its top bits would name one.
      {{.id = 0x001, .data = {0x11, 0x22}}, "(1700000000.000042) hub 001#1122"},
      {{.id = 0x7FF}, "(1700000000.000042) hub 7FF#"},
      {{.id = 0x02000001,
        .data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
        .ext_id = true,
        .can_fd = true,
        .can_fd_brs = true},
       "(1700000000.000042) tsl_arm 02000001##10102030405060708090A0B0C"},
  };
  for (const Case& c : cases) EXPECT_EQ(dump_line(at, c.frame), c.line);
}

TEST(DumpItems, GoToStandardErrorEscapedAndEndTheDumpOnlyWhenTheLinkEnds) {
  const auto now = std::chrono::system_clock::now();
  using Kind = hub::HubItem::Kind;

  const auto frame = describe_item(
      {Kind::Binary, hub::encode_bridge_message({hub::OrvStdCanMsg{.id = 0x01000000, .ext_id = true}}), {}, {}}, now);
  EXPECT_TRUE(frame.line && frame.line->ends_with(" tsl_vehicle 01000000#"));
  EXPECT_FALSE(frame.notice);

  const auto loss = describe_item(
      {Kind::Binary, hub::encode_bridge_message({hub::LossIndication{.w2c = 3, .c2w = 0, .err = 1}}), {}, {}}, now);
  EXPECT_EQ(loss.notice, "Received loss indication: LossIndication { w2c: 3, c2w: 0, err: 1 }");
  EXPECT_FALSE(loss.line);

  EXPECT_EQ(describe_item({Kind::Binary, {}, {}, {}}, now).notice, "Received empty message from peer");
  EXPECT_EQ(describe_item({Kind::Binary, {0x12, 0x05}, {}, {}}, now).notice->rfind("Error decoding message: ", 0), 0u);

  const auto text = describe_item({Kind::Text, {}, "flash done\n\x1b[31mFAKE", {}}, now);
  EXPECT_EQ(text.notice, "Peer said flash done\\n\\u{1b}[31mFAKE");
  EXPECT_FALSE(text.ended);

  const auto close = describe_item({Kind::Close, {}, "bye\x07", 1001}, now);
  EXPECT_EQ(close.notice, "the hub closed the link with code 1001: \"bye\\u{7}\"");
  EXPECT_FALSE(close.ended);

  EXPECT_TRUE(describe_item({Kind::Error, {}, "broken", {}}, now).ended);
  EXPECT_TRUE(describe_item({Kind::End, {}, {}, {}}, now).ended);
  const auto ping = describe_item({Kind::Ping, {}, {}, {}}, now);
  EXPECT_FALSE(ping.line || ping.notice || ping.ended);
}

// ---- the command line ---------------------------------------------------------------

Result<Command, std::string> parse(std::vector<std::string> args) { return parse_arguments(args); }

TEST(Arguments, CommandsTakeTheirOwnArguments) {
  auto dump = parse({"dump", "-n", "3", "127.0.0.1:8080"});
  ASSERT_TRUE(dump.ok()) << dump.error();
  const auto& dump_command = std::get<DumpCommand>(*dump);
  EXPECT_EQ(dump_command.count, 3u);
  EXPECT_EQ(dump_command.hub.socket.href, "ws://127.0.0.1:8080/orv-bridge");

  auto send = parse({"send", "127.0.0.1", "01000000#11", "02000000#"});
  ASSERT_TRUE(send.ok()) << send.error();
  EXPECT_EQ(std::get<SendCommand>(*send).frames.size(), 2u);
  auto from_stdin = parse({"send", "127.0.0.1", "-"});
  ASSERT_TRUE(from_stdin.ok());
  EXPECT_TRUE(std::get<SendCommand>(*from_stdin).from_stdin);

  EXPECT_TRUE(std::holds_alternative<HelpCommand>(*parse({"send", "--help"})));
  EXPECT_TRUE(std::holds_alternative<InfoCommand>(*parse({"info", "hub.local"})));
}

TEST(Arguments, UsageErrorsSayWhatIsWrongAndNeverRepeatAPassword) {
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"status", "127.0.0.1"},
      {"info"},
      {"info", "a", "b"},
      {"dump", "127.0.0.1", "-n"},
      {"dump", "127.0.0.1", "-n", "0"},
      {"dump", "127.0.0.1", "-n", "3x"},
      {"dump", "127.0.0.1", "--follow"},
      {"send", "127.0.0.1"},
      {"send", "127.0.0.1", "01000000#11", "-"},
      {"send", "127.0.0.1", "01000000#11", "123#11"},
      {"info", "user:s3cret@hub:99999"},
  };
  for (const auto& args : refused) {
    auto command = parse(args);
    ASSERT_FALSE(command.ok()) << (args.empty() ? "" : args.front());
    EXPECT_EQ(command.error().find("s3cret"), std::string::npos) << command.error();
  }
  EXPECT_NE(parse({"info", "user:s3cret@hub:99999"}).error().find("InvalidPort"), std::string::npos);
}

TEST(Arguments, AnAddressWrittenAsAUrlIsNamedForEveryCommand) {
  const std::string url = "http://user:s3cret@hub:8080/";
  const std::vector<std::vector<std::string>> commands = {
      {"info", url}, {"dump", url, "-n", "1"}, {"send", url, "01000000#11"}};
  for (const auto& args : commands) {
    auto parsed = parse(args);
    ASSERT_FALSE(parsed.ok()) << args.front();
    EXPECT_EQ(parsed.error(), R"(not a hub address: "http://user:***@hub:8080/" is not HOST[:PORT]: )"
                              R"(leave out the scheme "http://" and the trailing "/")")
        << args.front();
  }
}

// ---- A command that fails ---------------------------------------------------------

boost::asio::awaitable<int> throwing_command() {
  throw std::runtime_error("out of \nsockets");
  co_return 0;
}

boost::asio::awaitable<int> command_with_failing_task(boost::asio::io_context& io) {
  boost::asio::co_spawn(
      io,
      []() -> boost::asio::awaitable<void> {
        throw std::runtime_error("the drain failed");
        co_return;
      },
      rethrow_task_failure);
  boost::asio::steady_timer never(io, boost::asio::steady_timer::time_point::max());
  co_await never.async_wait(boost::asio::use_awaitable);
  co_return 0;
}

// An exception from the command, or from a task it started, ends tessel_hub as its
// other errors do: one line on standard error and status 1, not an abort.
TEST(RunCommand, AFailureIsOneLineAndStatusOne) {
  EXPECT_EXIT(
      {
        boost::asio::io_context io(1);
        std::exit(run_command(io, throwing_command()));
      },
      ::testing::ExitedWithCode(1), "^tessel_hub: failed: out of \\\\nsockets\n$");
  EXPECT_EXIT(
      {
        boost::asio::io_context io(1);
        std::exit(run_command(io, command_with_failing_task(io)));
      },
      ::testing::ExitedWithCode(1), "^tessel_hub: failed: the drain failed\n$");
}

}  // namespace
}  // namespace tessel::hub_tool
