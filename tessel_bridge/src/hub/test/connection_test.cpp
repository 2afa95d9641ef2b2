#include "hub/connection.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "connection_test_hub.hpp"

namespace tessel::hub {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

net::awaitable<void> sleep_for(Clock::duration duration) {
  net::steady_timer timer(co_await net::this_coro::executor, duration);
  co_await timer.async_wait(net::use_awaitable);
}

// The node's limits are seconds long; these tests keep their shape at a tenth of that.
constexpr HubTimeLimits kShortLimits{200ms, 500ms, 300ms};

HubUrls urls_for(const std::string& address) {
  auto urls = build_hub_urls(address);
  if (!urls) throw std::runtime_error("bad test address");
  return std::move(*urls);
}

// ---- Info query ---------------------------------------------------------------

/// Answers every request with `reply` and closes its side once it is written.
TestHub::Session answer_with(std::string reply, std::vector<std::string>* requests = nullptr) {
  return [reply = std::move(reply), requests](tcp::socket socket) -> net::awaitable<void> {
    auto head = co_await read_request_head(socket);
    if (requests) requests->push_back(std::move(head));
    co_await net::async_write(socket, net::buffer(reply), net::use_awaitable);
    socket.shutdown(tcp::socket::shutdown_send);
    co_await sleep_for(10s);
  };
}

struct InfoCase {
  const char* name;
  std::string reply;
  bool passes;
  std::string error;  // the failure's debug text; one that ends in "{" is only its start
};

void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }

class InfoReply : public ::testing::TestWithParam<InfoCase> {};

TEST_P(InfoReply, DecidesByTheStatusThenTheBody) {
  const auto& c = GetParam();
  RecordingLogger log;
  TestHub hub(answer_with(c.reply));
  const auto urls = urls_for(hub.address());
  NodeContexts node;

  auto query = node.on_main(query_hub_info(node.workers, urls.info, log));
  auto result = get_within(query, 5s);

  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].text, "Connecting to CAN HUB at http://" + hub.address() + "/info");
  if (c.passes) {
    ASSERT_TRUE(result.ok()) << result.error().debug;
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].level, LogLevel::Info);
    EXPECT_EQ(lines[1].text, "Connected to CAN HUB");
  } else {
    ASSERT_FALSE(result.ok());
    const auto& debug = result.error().debug;
    if (c.error.ends_with('{')) {
      EXPECT_EQ(debug.substr(0, c.error.size()), c.error) << debug;
    } else {
      EXPECT_EQ(debug, c.error);
    }
    EXPECT_EQ(lines.size(), 1u);
  }
}

const std::string kHtmlPage = "<html><body>Not Found</body></html>";

/// An encoded Info of exactly `size` bytes (2^14 + 4 to 2^21 + 3): one unknown
/// length-delimited field whose length takes three bytes.
std::string info_of_size(std::size_t size) {
  const std::size_t padding = size - 4;
  std::string out = "\x7a";
  out += static_cast<char>(0x80 | (padding & 0x7F));
  out += static_cast<char>(0x80 | ((padding >> 7) & 0x7F));
  out += static_cast<char>(padding >> 14);
  out.append(padding, 'x');
  return out;
}

const std::string kBodyLimitExceeded = R"(Error { category: "beast.http", code: 9, message: "body limit exceeded" })";

INSTANTIATE_TEST_SUITE_P(
    Replies, InfoReply,
    ::testing::Values(
        // An empty body decodes as an Info: only the status tells a missing endpoint.
        InfoCase{"NotFoundEmptyBody", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false,
                 "HTTP 404 Not Found"},
        InfoCase{"NoContent", "HTTP/1.1 204 No Content\r\n\r\n", true, ""},
        InfoCase{"ErrorStatusWithAnInfoBody", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 2\r\n\r\n\x08\x01",
                 false, "HTTP 503 Service Unavailable"},
        // The server's own phrase is not shown; a code without a standard one stands alone.
        InfoCase{"UnknownStatus", "HTTP/1.1 555 Hub Says No\r\nContent-Length: 0\r\n\r\n", false, "HTTP 555"},
        InfoCase{"InfoBodyUntilClose",
                 "HTTP/1.1 200 OK\r\n\r\n\x08\x01\x10\x01\x2A\x03"
                 "1.0",
                 true, ""},
        InfoCase{"ChunkedInfoBody",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n\x08\x01\r\n2\r\n\x10\x01\r\n0\r\n\r\n",
                 true, ""},
        InfoCase{"HtmlErrorPage",
                 "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\nContent-Length: " +
                     std::to_string(kHtmlPage.size()) + "\r\n\r\n" + kHtmlPage,
                 false, "HTTP 500 Internal Server Error"},
        // A plain web server's page, answered with 200, is no Info either.
        InfoCase{"HtmlPageWithOk",
                 "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(kHtmlPage.size()) +
                     "\r\n\r\n" + kHtmlPage,
                 false, R"(DecodeError { description: "unexpected end group tag", stack: [] })"},
        InfoCase{"NotHttp", "hello\r\n\r\n", false, "Error {"},
        InfoCase{"BodyCutShort", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n\x08", false, "Error {"},
        // The body may take up to 64 KiB, however it is framed.
        InfoCase{"BodyOfExactly64KiB", "HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n" + info_of_size(65536), true,
                 ""},
        InfoCase{"ContentLengthOver64KiB", "HTTP/1.1 200 OK\r\nContent-Length: 65537\r\n\r\n" + info_of_size(65537),
                 false, kBodyLimitExceeded},
        InfoCase{"BodyUntilCloseOver64KiB", "HTTP/1.1 200 OK\r\n\r\n" + info_of_size(65537), false, kBodyLimitExceeded},
        InfoCase{"ChunkedBodyOver64KiB",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8000\r\n" +
                     info_of_size(65537).substr(0, 32768) + "\r\n8001\r\n" + info_of_size(65537).substr(32768) +
                     "\r\n0\r\n\r\n",
                 false, kBodyLimitExceeded}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InfoQuery, SendsAPlainGetWithOnlyTheHostHeader) {
  RecordingLogger log;
  std::vector<std::string> requests;
  TestHub hub(answer_with("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", &requests));
  const auto urls = urls_for(hub.address());
  NodeContexts node;
  auto query = node.on_main(query_hub_info(node.workers, urls.info, log));
  ASSERT_TRUE(get_within(query, 5s).ok());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], "GET /info HTTP/1.1\r\nHost: " + hub.address() + "\r\n\r\n");
}

TEST(InfoQuery, GivesUpWhenTheHeadDoesNotComeWithinItsLimit) {
  RecordingLogger log;
  TestHub hub([](tcp::socket socket) -> net::awaitable<void> {
    co_await read_request_head(socket);
    co_await sleep_for(30s);  // accepted, never answered
  });
  const auto urls = urls_for(hub.address());
  NodeContexts node;

  const auto start = Clock::now();
  auto query = node.on_main(query_hub_info(node.workers, urls.info, log, kShortLimits));
  auto result = get_within(query, 10s);
  const double elapsed = seconds_between(start, Clock::now());

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().debug, "TimedOut");
  EXPECT_GE(elapsed, 0.19);
  EXPECT_LE(elapsed, 2.0);
}

TEST(InfoQuery, WaitsForABodyTrickledPastTheLimit) {
  RecordingLogger log;
  TestHub hub([](tcp::socket socket) -> net::awaitable<void> {
    co_await read_request_head(socket);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n";
    co_await net::async_write(socket, net::buffer(head), net::use_awaitable);
    const std::string body = "\x08\x01\x10\x01\x20\x05\x30\x02";
    for (char byte : body) {
      co_await sleep_for(50ms);
      co_await net::async_write(socket, net::buffer(&byte, 1), net::use_awaitable);
    }
    co_await sleep_for(10s);
  });
  const auto urls = urls_for(hub.address());
  NodeContexts node;

  // The body's own limit is far from the trickle's 0.4 s, so that a loaded machine's
  // late timers cannot make it run out: this is about the head's limit not applying.
  HubTimeLimits limits = kShortLimits;
  limits.info_body = 10s;
  const auto start = Clock::now();
  auto query = node.on_main(query_hub_info(node.workers, urls.info, log, limits));
  auto result = get_within(query, 20s);

  ASSERT_TRUE(result.ok()) << result.error().debug;
  EXPECT_GE(seconds_between(start, Clock::now()), 0.39);  // twice the head's limit
  EXPECT_EQ(log.lines().back().text, "Connected to CAN HUB");
}

TEST(InfoQuery, GivesUpOnABodyStillTricklingPastTheBodyLimit) {
  RecordingLogger log;
  std::promise<Clock::time_point> head_sent;
  TestHub hub([&head_sent](tcp::socket socket) -> net::awaitable<void> {
    co_await read_request_head(socket);
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";  // the body runs until the server closes
    co_await net::async_write(socket, net::buffer(head), net::use_awaitable);
    head_sent.set_value(Clock::now());
    for (int i = 0; i < 300; ++i) {
      co_await sleep_for(20ms);
      const char byte = 'x';
      boost::system::error_code ec;
      co_await net::async_write(socket, net::buffer(&byte, 1), net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
    }
  });
  const auto urls = urls_for(hub.address());
  NodeContexts node;

  auto query = node.on_main(query_hub_info(node.workers, urls.info, log, kShortLimits));
  auto result = get_within(query, 15s);
  const auto ended = Clock::now();

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().debug, "TimedOut");
  const double after_head = seconds_between(head_sent.get_future().get(), ended);
  EXPECT_GE(after_head, 0.49);
  EXPECT_LE(after_head, 3.0);
  EXPECT_EQ(log.lines().size(), 1u);  // no "Connected to CAN HUB"
}

TEST(InfoQuery, ReportsARefusedConnection) {
  RecordingLogger log;
  const auto urls = urls_for("127.0.0.1:" + std::to_string(free_port()));
  NodeContexts node;
  auto query = node.on_main(query_hub_info(node.workers, urls.info, log));
  auto result = get_within(query, 5s);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().debug.find("Connection refused"), std::string::npos) << result.error().debug;
}

// ---- Waiting for the hub -------------------------------------------------------

// Pauses of 100, 200, 400, 400... ms and the waiting line at most once a second.
constexpr HubWaitPacing kShortPacing{100ms, 400ms, 1s};

TEST(WaitForHubInfo, AsksAgainWithGrowingPausesAndSaysSoRarely) {
  RecordingLogger log;
  std::mutex mutex;
  std::vector<Clock::time_point> asked;
  // Seven answers that are not the hub's before the eighth is.
  TestHub hub([&](tcp::socket socket) -> net::awaitable<void> {
    std::size_t count = 0;
    {
      std::lock_guard lock(mutex);
      asked.push_back(Clock::now());
      count = asked.size();
    }
    co_await answer_with(count <= 7 ? "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
                                    : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n\x08\x01")(std::move(socket));
  });
  const auto urls = urls_for("user:secret@" + hub.address());
  NodeContexts node;

  auto wait = node.on_main(wait_for_hub_info(node.workers, urls.info, log, kShortLimits, kShortPacing));
  const Info info = get_within(wait, 15s);
  EXPECT_TRUE(info.can_fd_capable);

  std::lock_guard lock(mutex);
  ASSERT_EQ(asked.size(), 8u);
  const std::chrono::milliseconds pauses[] = {100ms, 200ms, 400ms, 400ms, 400ms, 400ms, 400ms};
  for (std::size_t i = 0; i + 1 < asked.size(); ++i) {
    const auto gap = asked[i + 1] - asked[i];
    EXPECT_GE(gap, pauses[i]) << "before request " << i + 2;
    // Pauses that kept doubling would be 800 ms and more by now.
    if (pauses[i] == 400ms) {
      EXPECT_LT(gap, 750ms) << "before request " << i + 2;
    }
  }

  const auto lines = log.lines();
  const std::string url = "http://user:***@" + hub.address() + "/info";
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front().text, "Connecting to CAN HUB at " + url);
  EXPECT_EQ(lines.back().level, LogLevel::Info);
  EXPECT_EQ(lines.back().text, "Connected to CAN HUB");
  // 2.3 s of failures with a line at most once a second: the first, and one a second or more later.
  const std::vector<RecordingLogger::Line> waiting(lines.begin() + 1, lines.end() - 1);
  ASSERT_EQ(waiting.size(), 2u);
  for (const auto& line : waiting) {
    EXPECT_EQ(line.level, LogLevel::Warn);
    EXPECT_EQ(line.text, "Waiting for CAN HUB at " + url + ": HTTP 404 Not Found");
  }
  EXPECT_GE(waiting[1].at - waiting[0].at, 1s);
}

TEST(WaitForHubInfo, NamesARefusedConnectionAndFindsTheHubOnceItListens) {
  RecordingLogger log;
  const auto port = free_port();
  const auto urls = urls_for("127.0.0.1:" + std::to_string(port));
  NodeContexts node;

  auto wait = node.on_main(wait_for_hub_info(node.workers, urls.info, log, kShortLimits, kShortPacing));
  const auto lines = log.wait_for(2, 5s);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, LogLevel::Warn);
  const std::string start = "Waiting for CAN HUB at http://127.0.0.1:" + std::to_string(port) + "/info: Error {";
  EXPECT_EQ(lines[1].text.substr(0, start.size()), start);
  EXPECT_NE(lines[1].text.find("Connection refused"), std::string::npos) << lines[1].text;

  TestHub hub(answer_with("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), port);
  (void)get_within(wait, 5s);
  EXPECT_EQ(log.lines().back().text, "Connected to CAN HUB");
}

// ---- Opening the WebSocket -----------------------------------------------------

std::string open_error_line(const HubUrls& urls) {
  return "Error connecting to " + urls.socket.redacted() + ". Is the can-hub/router connected?";
}

/// Accepts the WebSocket and keeps it open, handing over the upgrade request.
TestHub::Session accept_and_hold(std::promise<std::optional<Request>>* seen) {
  return [seen](tcp::socket socket) -> net::awaitable<void> {
    Request request;
    auto ws = co_await accept_websocket(std::move(socket), request);
    if (seen) seen->set_value(request);
    co_await sleep_for(30s);
  };
}

TEST(OpenHubSocket, RetriesARefusingHubAfterShortPauses) {
  RecordingLogger log;
  const auto port = free_port();
  const auto urls = urls_for("127.0.0.1:" + std::to_string(port));
  NodeContexts node;

  auto open = node.on_main(open_hub_socket(node.workers, urls.socket, log));
  // The pauses before the fifth attempt add up to 0.75 s; a pause of even a second
  // after each refusal would not fit five failures in this time.
  const auto lines = log.wait_for(6, 2500ms);
  ASSERT_GE(lines.size(), 6u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].level, LogLevel::Error);
    // The cause follows the first failure only: it stays the same.
    EXPECT_EQ(lines[i].text, i == 1 ? "The hub refused the connection" : open_error_line(urls));
  }

  // Once the hub listens, the next attempt succeeds.
  TestHub hub(accept_and_hold(nullptr), port);
  auto halves = get_within(open, 5s);
}

TEST(OpenHubSocket, EndsEachAttemptToASilentHubAtItsLimit) {
  RecordingLogger log;
  std::atomic<int> sessions{0};
  TestHub hub([&](tcp::socket socket) -> net::awaitable<void> {
    if (++sessions <= 2) {
      co_await sleep_for(30s);  // TCP accepted, handshake never answered
    } else {
      co_await accept_and_hold(nullptr)(std::move(socket));
    }
  });
  const auto urls = urls_for(hub.address());
  NodeContexts node;

  const auto start = Clock::now();
  auto open = node.on_main(open_hub_socket(node.workers, urls.socket, log, kShortLimits));
  const auto lines = log.wait_for(3, 10s);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, open_error_line(urls));
  EXPECT_EQ(lines[1].text, "The hub did not answer within 300 ms");
  EXPECT_EQ(lines[2].text, open_error_line(urls));
  // Each attempt ends at its 0.3 s limit: not before, and long before the hub's 30 s
  // or the node's own 3 s limit. The upper margin is for a loaded machine's late
  // timers; whether a pause follows is RetryPause's to say (retry_pause_test).
  for (const double attempt : {seconds_between(start, lines[0].at), seconds_between(lines[0].at, lines[2].at)}) {
    EXPECT_GE(attempt, 0.29);
    EXPECT_LE(attempt, 1.5);
  }

  auto halves = get_within(open, 5s);
  EXPECT_EQ(hub.accepted(), 3);
}

TEST(OpenHubSocket, NamesACauseWhenItAppearsAndWhenItChanges) {
  RecordingLogger log;
  std::atomic<int> sessions{0};
  TestHub hub([&](tcp::socket socket) -> net::awaitable<void> {
    const int session = ++sessions;
    if (session <= 2) {
      co_await answer_with("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")(std::move(socket));
    } else if (session == 3) {
      co_await answer_with("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n")(std::move(socket));
    } else {
      co_await accept_and_hold(nullptr)(std::move(socket));
    }
  });
  const auto urls = urls_for(hub.address());
  NodeContexts node;

  auto open = node.on_main(open_hub_socket(node.workers, urls.socket, log, kShortLimits));
  auto halves = get_within(open, 10s);
  std::vector<std::string> texts;
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.level, LogLevel::Error);
    texts.push_back(line.text);
  }
  const auto retry = open_error_line(urls);
  EXPECT_EQ(texts, (std::vector<std::string>{
                       retry, "The hub answered the WebSocket upgrade with HTTP 403 Forbidden", retry, retry,
                       "The hub answered the WebSocket upgrade with HTTP 503 Service Unavailable"}));
}

TEST(OpenHubSocket, HandshakeCarriesOnlyTheListedHeaders) {
  RecordingLogger log;
  std::promise<std::optional<Request>> upgrade_request;
  TestHub hub(accept_and_hold(&upgrade_request));
  const auto urls = urls_for(hub.address());
  NodeContexts node;

  auto open = node.on_main(open_hub_socket(node.workers, urls.socket, log));
  auto halves = get_within(open, 5s);
  EXPECT_TRUE(log.lines().empty());
  auto request = upgrade_request.get_future();
  const Request seen = get_within(request, 5s);

  EXPECT_EQ(seen.method(), beast::http::verb::get);
  EXPECT_EQ(seen.target(), "/orv-bridge");
  EXPECT_EQ(seen.version(), 11u);
  std::multiset<std::string> names;
  for (const auto& field : seen) names.insert(std::string(field.name_string()));
  EXPECT_EQ(names, (std::multiset<std::string>{"Host", "Connection", "Upgrade", "Sec-WebSocket-Version",
                                               "Sec-WebSocket-Key"}));
  EXPECT_EQ(seen[beast::http::field::host], hub.address());
  EXPECT_EQ(seen[beast::http::field::upgrade], "websocket");
  EXPECT_EQ(seen[beast::http::field::connection], "Upgrade");
  EXPECT_EQ(seen[beast::http::field::sec_websocket_version], "13");
  EXPECT_EQ(seen[beast::http::field::sec_websocket_key].size(), 24u);  // 16 bytes in base64
}

// ---- Receiving and sending -----------------------------------------------------

/// An open socket to a hub that runs `script` on the accepted WebSocket.
struct OpenLink {
  using Script = std::function<net::awaitable<void>(WebSocket&)>;
  /// The node's own layout by default: the socket on the main thread's context, and
  /// sends from the workers; `socket_on_workers` puts the socket beside the sends.
  explicit OpenLink(Script script, bool socket_on_workers = false)
      : hub([script = std::move(script)](tcp::socket socket) -> net::awaitable<void> {
          Request request;
          auto ws = co_await accept_websocket(std::move(socket), request);
          co_await script(ws);
          co_await sleep_for(30s);
        }),
        urls(urls_for(hub.address())) {
    auto open = node.on_main(open_hub_socket(socket_on_workers ? node.workers : node.main, urls.socket, log));
    halves.emplace(get_within(open, 5s));
  }

  Received receive() {
    auto item = node.on_main(receive_from_hub(halves->second));
    return summarise(get_within(item, 5s));
  }

  RecordingLogger log;
  TestHub hub;
  HubUrls urls;
  NodeContexts node;
  std::optional<std::pair<HubSender, HubReceiver>> halves;
};

using Kind = HubItem::Kind;

TEST(ReceiveFromHub, GivesMessagesAndControlFramesInOrder) {
  std::promise<std::optional<std::string>> pong_seen;
  OpenLink link([&](WebSocket& ws) -> net::awaitable<void> {
    ws.binary(true);
    co_await ws.async_write(net::buffer(std::string("\x01\x02\x03")), net::use_awaitable);
    co_await ws.async_write(net::buffer(std::string()), net::use_awaitable);
    ws.text(true);
    co_await ws.async_write(net::buffer(std::string("hello")), net::use_awaitable);
    co_await ws.async_pong("unasked", net::use_awaitable);
    co_await ws.async_ping("abc", net::use_awaitable);
    ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pong_seen.set_value(std::string(payload));
    });
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, net::use_awaitable);
  });

  EXPECT_EQ(link.receive(), (Received{Kind::Binary, "\x01\x02\x03", {}}));
  EXPECT_EQ(link.receive(), (Received{Kind::Binary, "", {}}));
  EXPECT_EQ(link.receive(), (Received{Kind::Text, "hello", {}}));
  EXPECT_EQ(link.receive(), (Received{Kind::Pong, "unasked", {}}));
  // No data follows the ping, yet it completes a receive (the watchdog relies on that).
  EXPECT_EQ(link.receive(), (Received{Kind::Ping, "abc", {}}));
  auto pong = pong_seen.get_future();
  EXPECT_EQ(get_within(pong, 5s), "abc");

  // The hub's read is still waiting: let it finish with one frame from the node.
  // The coroutine keeps a reference to the message: it must outlive the send.
  const CanBridgeMessage empty;
  auto sent = link.node.on_workers(send_to_hub(link.halves->first, empty));
  EXPECT_TRUE(get_within(sent, 5s).ok());
}

struct EndingCase {
  const char* name;
  OpenLink::Script script;
  std::vector<Kind> kinds;  // what the receiving half gives before End
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class ReceiveEnding : public ::testing::TestWithParam<EndingCase> {};

TEST_P(ReceiveEnding, FinishesTheHalfForGood) {
  const auto& c = GetParam();
  OpenLink link(c.script);
  for (auto kind : c.kinds) EXPECT_EQ(link.receive().kind, kind);
  // Finished: every later call gives End at once, without touching the network.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(link.receive().kind, Kind::End);
}

INSTANTIATE_TEST_SUITE_P(Endings, ReceiveEnding,
                         ::testing::Values(EndingCase{"CloseExchange",
                                                      [](WebSocket& ws) -> net::awaitable<void> {
                                                        co_await ws.async_close(
                                                            websocket::close_reason(websocket::close_code::normal,
                                                                                    "bye"),
                                                            net::use_awaitable);
                                                      },
                                                      {Kind::Close}},
                                           EndingCase{"DroppedConnection",
                                                      [](WebSocket& ws) -> net::awaitable<void> {
                                                        beast::get_lowest_layer(ws).socket().close();
                                                        co_return;
                                                      },
                                                      {Kind::Error}},
                                           // A message beyond the node's limit is refused instead of buffered.
                                           EndingCase{"OversizedMessage",
                                                      [](WebSocket& ws) -> net::awaitable<void> {
                                                        ws.binary(true);
                                                        co_await ws.async_write(
                                                            net::buffer(std::string(70 * 1024, 'x')),
                                                            net::use_awaitable);
                                                      },
                                                      {Kind::Error}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReceiveFromHub, CloseItemCarriesCodeAndReason) {
  std::promise<std::optional<bool>> closed;
  OpenLink link([&](WebSocket& ws) -> net::awaitable<void> {
    co_await ws.async_close(websocket::close_reason(websocket::close_code::going_away, "bye"), net::use_awaitable);
    closed.set_value(true);  // the node answered the close
  });
  EXPECT_EQ(link.receive(), (Received{Kind::Close, "bye", 1001}));
  auto answered = closed.get_future();
  EXPECT_TRUE(get_within(answered, 5s));
  EXPECT_EQ(link.receive().kind, Kind::End);
}

// A hub's bytes do not come a frame per read: the first frames may share a read
// with the upgrade's reply, and a frame may end in a later read. Written by hand,
// byte for byte, in three pieces: every item arrives whole and in order, those the
// link takes itself (binary, ping) beside those it leaves to Beast (a message in
// pieces, text, the close), and the ping is answered.
TEST(ReceiveFromHub, TakesFramesThatShareAReadWithTheReplyOrComeInPieces) {
  std::promise<std::optional<std::string>> pong_payload;
  TestHub hub([&](tcp::socket socket) -> net::awaitable<void> {
    const std::string reply = upgrade_reply(co_await read_request_head(socket));
    const std::string second = server_frame(0x82, "second");
    const std::string long_one = server_frame(0x82, std::string(300, 'x'));
    const std::string pieces[] = {
        reply + server_frame(0x82, "first") + server_frame(0x89, "p") + second.substr(0, 3),
        second.substr(3) + server_frame(0x02, "fr") + server_frame(0x80, "ag") + long_one.substr(0, 100),
        long_one.substr(100) + server_frame(0x81, "hi") +
            server_frame(0x88,
                         "\x03\xE8"
                         "bye"),
    };
    for (const auto& piece : pieces) {
      co_await net::async_write(socket, net::buffer(piece), net::use_awaitable);
      co_await sleep_for(20ms);
    }
    // The node's pong: masked, one byte long.
    std::array<std::uint8_t, 7> pong{};
    co_await net::async_read(socket, net::buffer(pong), net::use_awaitable);
    const bool is_pong = pong[0] == 0x8A && pong[1] == 0x81;
    pong_payload.set_value(is_pong ? std::string(1, static_cast<char>(pong[6] ^ pong[2])) : "not a pong");
    co_await sleep_for(10s);
  });
  RecordingLogger log;
  const auto urls = urls_for(hub.address());
  NodeContexts node;
  auto open = node.on_main(open_hub_socket(node.main, urls.socket, log));
  auto halves = get_within(open, 5s);
  auto receive = [&] {
    auto item = node.on_main(receive_from_hub(halves.second));
    return summarise(get_within(item, 5s));
  };

  const std::vector<Received> expected = {
      {Kind::Binary, "first", {}},
      {Kind::Ping, "p", {}},
      {Kind::Binary, "second", {}},
      {Kind::Binary, "frag", {}},
      {Kind::Binary, std::string(300, 'x'), {}},
      {Kind::Text, "hi", {}},
      {Kind::Close, "bye", 1000},
  };
  for (const auto& item : expected) EXPECT_EQ(receive(), item);
  auto pong = pong_payload.get_future();
  EXPECT_EQ(get_within(pong, 5s), "p");
}

TEST(SendToHub, IsNotHeldBehindAWaitingReceive) {
  std::promise<std::optional<std::vector<std::string>>> hub_got;
  OpenLink link([&](WebSocket& ws) -> net::awaitable<void> {
    std::vector<std::string> messages;
    beast::flat_buffer buffer;
    for (int i = 0; i < 3; ++i) {
      co_await ws.async_read(buffer, net::use_awaitable);
      messages.push_back(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
    }
    hub_got.set_value(messages);
    ws.binary(true);
    co_await ws.async_write(net::buffer(std::string("echo")), net::use_awaitable);
  });

  // The bridge loop waits on the main context while nothing comes from the hub...
  auto pending = link.node.on_main(receive_from_hub(link.halves->second));

  // ...and the sending task still gets its frames out from the workers.
  std::vector<std::string> expected;
  for (std::uint32_t id : {0x123u, 0x456u, 0x789u}) {
    OrvStdCanMsg frame;
    frame.id = id;
    frame.data = {1, 2, 3};
    frame.ext_id = true;
    const CanBridgeMessage message{frame};
    const auto bytes = encode_bridge_message(message);
    expected.emplace_back(bytes.begin(), bytes.end());
    auto sent = link.node.on_workers(send_to_hub(link.halves->first, message));
    ASSERT_TRUE(get_within(sent, 5s).ok());
  }
  auto got = hub_got.get_future();
  EXPECT_EQ(get_within(got, 5s), expected);
  EXPECT_EQ(summarise(get_within(pending, 5s)), (Received{Kind::Binary, "echo", {}}));
}

net::awaitable<bool> receive_until_end(HubReceiver& receiver) {
  for (;;) {
    const HubItem item = co_await receive_from_hub(receiver);
    if (item.kind == HubItem::Kind::End) co_return true;
  }
}

net::awaitable<bool> send_all(HubSender& sender, const std::vector<CanBridgeMessage>& messages) {
  for (const auto& message : messages) {
    if (!(co_await send_to_hub(sender, message)).ok()) co_return false;
  }
  co_return true;
}

// The node writes most frames straight into the socket, beside Beast's own writes.
// A hub that stops reading fills both kernel buffers, so that frames go out in
// part and wait, while its pings make the node write pongs at the same time: every
// message must still arrive whole and in order, and the pongs in between. Sent
// from another thread than the socket's, as the node does, and from the same one.
// The node receives all the while, as its bridge loop does: receiving answers pings.
class SendBesidePongs : public ::testing::TestWithParam<bool> {};

TEST_P(SendBesidePongs, KeepsFramesWholeWhenTheHubFallsBehind) {
  constexpr int kPings = 30;
  std::vector<CanBridgeMessage> messages;
  std::vector<std::string> expected;
  for (std::uint32_t i = 0; i < 120'000; ++i) {
    OrvStdCanMsg frame;
    frame.id = i;
    frame.ext_id = true;
    frame.data.assign(40 + i % 25, static_cast<std::uint8_t>(i));
    messages.emplace_back(CanBridgeMessage{frame});
    const auto bytes = encode_bridge_message(messages.back());
    expected.emplace_back(bytes.begin(), bytes.end());
  }

  std::promise<std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>>> hub_got;
  OpenLink link(
      [&](WebSocket& ws) -> net::awaitable<void> {
        std::vector<std::string> pongs;
        ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
          if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
        });
        // Not reading for a while: the node's frames pile up in both kernel buffers.
        for (int i = 0; i < kPings; ++i) {
          co_await ws.async_ping(websocket::ping_data(std::to_string(i)), net::use_awaitable);
          co_await sleep_for(10ms);
        }
        std::vector<std::string> got;
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        while (got.size() < expected.size()) {
          co_await ws.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
          if (ec) break;  // a broken frame fails the read
          got.push_back(beast::buffers_to_string(buffer.data()));
          buffer.consume(buffer.size());
        }
        hub_got.set_value(std::pair{std::move(got), std::move(pongs)});
      },
      /*socket_on_workers=*/GetParam());

  auto receiving = link.node.on_main(receive_until_end(link.halves->second));
  auto sent = link.node.on_workers(send_all(link.halves->first, messages));
  EXPECT_TRUE(get_within(sent, 30s));
  auto got = hub_got.get_future();
  const auto [messages_got, pongs] = get_within(got, 30s);
  ASSERT_EQ(messages_got.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(messages_got[i], expected[i]) << "message " << i;
  // The last pongs may trail the last message; those before it come in order.
  ASSERT_FALSE(pongs.empty());
  for (std::size_t i = 0; i < pongs.size(); ++i) EXPECT_EQ(pongs[i], std::to_string(i));
}

INSTANTIATE_TEST_SUITE_P(SendToHub, SendBesidePongs, ::testing::Values(false, true), [](const auto& info) {
  return info.param ? "SocketOnTheSendersThread" : "SocketOnItsOwnThread";
});

// A 64-bit length beyond the limit, with nothing after it, from a hub that then
// stays silent: Beast refuses the frame as too big as soon as it has read the head,
// and the link ends at once with that error. Near 2^64 the length added to the
// head's size once wrapped round to a few bytes, so that the link served Beast
// part of the head and waited for ever for the rest; and a link that Beast failed
// waited for the hub to hang up before it ended.
TEST(ReceiveFromHub, RefusesALengthNearTwoToTheSixtyFourAtOnce) {
  const std::pair<const char*, std::string> lengths[] = {
      {"2^62", "\x40" + std::string(7, '\0')},
      {"2^64 - 14", std::string(7, '\xFF') + "\xF2"},
      {"2^64 - 1", std::string(8, '\xFF')},
  };
  for (const auto& [name, length] : lengths) {
    TestHub hub([&length](tcp::socket socket) -> net::awaitable<void> {
      const std::string bytes = upgrade_reply(co_await read_request_head(socket)) + "\x82\x7F" + length;
      co_await net::async_write(socket, net::buffer(bytes), net::use_awaitable);
      co_await sleep_for(30s);
    });
    RecordingLogger log;
    const auto urls = urls_for(hub.address());
    NodeContexts node;
    auto open = node.on_main(open_hub_socket(node.main, urls.socket, log));
    auto halves = get_within(open, 5s);
    auto item = node.on_main(receive_from_hub(halves.second));
    const auto got = summarise(get_within(item, 5s));
    EXPECT_EQ(got.kind, Kind::Error) << name;
    const boost::system::error_code too_big = websocket::error::message_too_big;
    EXPECT_NE(got.content.find(too_big.message()), std::string::npos) << name << ": " << got.content;
  }
}

// ---- Closing, for programs that leave --------------------------------------------

net::awaitable<bool> close_within(HubSender& sender, Clock::duration limit) {
  co_await close_hub_socket(sender, limit);
  co_return true;
}

TEST(CloseHubSocket, EndsInOrderWhenTheHubAnswers) {
  std::promise<std::optional<std::uint16_t>> hub_saw;
  OpenLink link([&](WebSocket& ws) -> net::awaitable<void> {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    co_await ws.async_read(buffer, net::redirect_error(net::use_awaitable, ec));  // answers the close
    hub_saw.set_value(ws.reason().code);
  });
  auto closing = link.node.on_main(close_within(link.halves->first, 30s));
  EXPECT_TRUE(get_within(closing, 5s));  // the answer ended it, not the limit
  auto saw = hub_saw.get_future();
  EXPECT_EQ(get_within(saw, 5s), static_cast<std::uint16_t>(websocket::close_code::normal));
  EXPECT_EQ(link.receive(), (Received{Kind::End, "", {}}));
}

TEST(CloseHubSocket, DropsTheConnectionOfAHubThatNeverAnswers) {
  OpenLink link([](WebSocket&) -> net::awaitable<void> { co_return; });  // reads nothing more
  const auto start = Clock::now();
  auto closing = link.node.on_main(close_within(link.halves->first, 300ms));
  EXPECT_TRUE(get_within(closing, 10s));
  EXPECT_GE(Clock::now() - start, 300ms);
  // The receiving half comes to its end too, without an error: the end was ours.
  EXPECT_EQ(link.receive(), (Received{Kind::End, "", {}}));
}

}  // namespace
}  // namespace tessel::hub
