// Test-only: starts the node and works the ROS layer on commands, one per line
// on standard input, so that process tests can drive it against real peers.
//   start                      start_node; "started <address>" or "error <debug>"
//   endpoints                  the send subscription, then the 14 channel publishers; "endpoints"
//   publish <channel> <id_f>   publish on channel's publisher; "published" or "error <debug>"
//   take                       wait for the subscription's next frame, as the core takes it:
//                              "frame <id_c> <id_t> <id_n> <id_f> <len> <data as 16 hex digits>"
//   dropped                    "dropped <n>": frames the send queue dropped so far
//   log <LEVEL> <line> <text>  ros_log(LEVEL, text, "layer_driver.cpp", line); "logged"
//   settle                     "settled" once roscpp's callback queue has run everything queued before
//   say <text>                 "<text>"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <ros/callback_queue.h>
#include <ros/init.h>

#include "ros1/console_logger.hpp"
#include "ros1/node.hpp"
#include "ros1/publisher.hpp"
#include "ros1/subscriber.hpp"
#include "ros1/topic_names.hpp"

namespace {

using namespace tessel;
using namespace tessel::ros1;

void reply(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// Runs after every subscription callback queued before it: the one spinner
// thread serves the global queue in order.
class SettleCallback final : public ros::CallbackInterface {
 public:
  CallResult call() override {
    reply("settled");
    return Success;
  }
};

std::optional<LogLevel> level_named(const std::string& name) {
  if (name == "INFO") return LogLevel::Info;
  if (name == "WARN") return LogLevel::Warn;
  if (name == "ERROR") return LogLevel::Error;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  use_utf8_character_type();
  const CommandLine command_line = CommandLine::from_main(argc, argv);
  boost::asio::io_context worker;
  auto guard = boost::asio::make_work_guard(worker);
  std::thread worker_thread([&] { worker.run(); });

  std::vector<FramePublisher> publishers;
  std::optional<FrameSubscription> subscription;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "start") {
      auto started = start_node(kNodeName, command_line);
      if (!started) {
        reply("error " + started.error().debug());
        continue;
      }
      auto parameters = read_node_parameters(kNodeName);
      reply(parameters ? "started " + parameters->hub_address : "error " + parameters.error().debug());
    } else if (command == "endpoints") {
      auto created = create_subscription(kSendTopic);
      if (!created) {
        reply("error " + created.error().debug());
        continue;
      }
      subscription.emplace(std::move(created).value());
      for (std::size_t channel = 0; channel < kChannelCount; ++channel) {
        auto publisher = create_publisher(receive_topic(channel));
        if (!publisher) {
          reply("error " + publisher.error().debug());
          break;
        }
        publishers.push_back(std::move(publisher).value());
      }
      reply("endpoints");
    } else if (command == "publish") {
      unsigned channel = 0;
      unsigned id_f = 0;
      in >> channel >> id_f;
      TesselFrame frame;
      frame.id_c = static_cast<std::uint8_t>(channel);
      frame.id_f = static_cast<std::uint8_t>(id_f);
      frame.len = 1;
      frame.data = {static_cast<std::uint8_t>(id_f), 0, 0, 0, 0, 0, 0, 0};
      auto published = publish(publishers.at(channel), frame);
      reply(published ? "published" : "error " + published.error().debug());
    } else if (command == "take") {
      boost::asio::co_spawn(
          worker,
          [&]() -> boost::asio::awaitable<void> {
            const bridge::CanFrame f = co_await subscription->next_frame();
            std::ostringstream out;
            out << "frame " << int(f.id.byte(3)) << ' ' << int(f.id.byte(2)) << ' ' << int(f.id.byte(1)) << ' '
                << int(f.id.byte(0)) << ' ' << int(f.len) << ' ' << std::hex << std::setfill('0');
            for (const std::uint8_t byte : f.data) out << std::setw(2) << int(byte);
            reply(out.str());
          },
          boost::asio::detached);
    } else if (command == "dropped") {
      reply("dropped " + std::to_string(subscription ? subscription->dropped() : 0));
    } else if (command == "log") {
      std::string level_name;
      std::uint32_t source_line = 0;
      in >> level_name >> source_line;
      std::string text;
      std::getline(in >> std::ws, text);
      const auto level = level_named(level_name);
      if (!level) {
        reply("error unknown level " + level_name);
        continue;
      }
      ros_log(*level, text, "layer_driver.cpp", source_line);
      reply("logged");
    } else if (command == "settle") {
      ros::getGlobalCallbackQueue()->addCallback(boost::make_shared<SettleCallback>());
    } else if (command == "say") {
      std::string text;
      std::getline(in >> std::ws, text);
      reply(text);
    } else {
      reply("error unknown command " + command);
    }
  }
  // Standard input closed: leave without tearing roscpp down, as the node does.
  std::fflush(stdout);
  std::_Exit(0);
}
