/*
 * Parses the command line into DdsSettings, from plain long options or from a --ros-args section
 * of -p and -r rules. node::make_node_settings checks the hub address; then the node name,
 * namespace and topic prefix are validated, and the domain comes from ROS_DOMAIN_ID. A later
 * option overwrites an earlier one, and the first bad argument ends parsing with an error that
 * quotes it.
 */
#include "dds/settings.hpp"

#include <charconv>
#include <vector>

#include "base/utf8.hpp"

namespace tessel::dds {

namespace {

constexpr std::uint32_t kMaxDomainId = 232;  // the last domain whose ports fit below 65536
// The cap on --queue-size, which sets both the history depth and the send queue.
constexpr std::uint32_t kMaxQueueSize = 1000000;

bool is_token(std::string_view token) {
  // A token is non-empty, does not start with a digit, and uses only ASCII letters, digits and
  // underscore: "can_0" passes, while "0can" and "a-b" fail.
  if (token.empty() || (token[0] >= '0' && token[0] <= '9')) return false;
  for (const char c : token) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

Err<SettingsError> error(std::string text) { return Err{SettingsError{std::move(text)}}; }

Result<std::uint32_t, SettingsError> parse_domain_id(std::optional<std::string_view> text) {
  // An unset or empty ROS_DOMAIN_ID selects domain 0.
  if (!text || text->empty()) return std::uint32_t{0};
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // from_chars rejects a sign or a leading space, and the end check rejects trailing text: "7x"
  // fails, and "233" is over the limit.
  if (ec != std::errc{} || end != text->data() + text->size() || value > kMaxDomainId) {
    return error("ROS_DOMAIN_ID must be a whole number from 0 to " + std::to_string(kMaxDomainId) + ", not " +
                 quote_literal(*text));
  }
  return value;
}

// The history depth of every topic and the send queue in front of the hub.
std::optional<SettingsError> set_queue_size(DdsSettings& settings, std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "0" and "1000001" fail and "5" passes.
  if (ec != std::errc{} || end != text.data() + text.size() || value < 1 || value > kMaxQueueSize) {
    return SettingsError{"queue_size expects a whole number from 1 to " + std::to_string(kMaxQueueSize) + ", not " +
                         quote_literal(text)};
  }
  // This overrides any earlier --depth; a later --depth changes the depth again but leaves the
  // queue size.
  settings.history_depth = value;
  settings.node.queue_size = value;
  return std::nullopt;
}

// One `--ros-args` item: `-p NAME:=VALUE` or `-r FROM:=TO`.
std::optional<SettingsError> apply_ros_arg(DdsSettings& settings, std::string_view flag, std::string_view rule) {
  // Only the first ":=" splits, so "__node:=bridge" gives the name "__node" and the value
  // "bridge".
  const auto separator = rule.find(":=");
  if (separator == std::string_view::npos) {
    return SettingsError{std::string(flag) + " expects NAME:=VALUE, not " + quote_literal(rule)};
  }
  const std::string_view name = rule.substr(0, separator);
  const std::string_view value = rule.substr(separator + 2);
  if (flag == "-p" && name == "can_hub_addr") {
    // Taken by the caller, which checks it with --can-hub-addr's.
  } else if (flag == "-r" && name == "__node") {
    settings.node_name = value;
  } else if (flag == "-r" && name == "__ns") {
    settings.node_namespace = value;
  } else if (flag == "-p" && name == "queue_size") {
    if (auto failed = set_queue_size(settings, value)) return failed;
  } else if (flag == "-p" && name == "reconnect") {
    if (value != "true" && value != "false")
      return SettingsError{"reconnect expects true or false, not " + quote_literal(value)};
    // Only the exact words true and false are taken; "1" or "True" are refused.
    settings.node.reconnect = value == "true";
  } else if (flag == "-p") {
    // A ROS 2 node ignores overrides of parameters it does not declare (use_sim_time, ...).
  } else {
    // Every -r other than __node and __ns is refused, topic remappings included.
    return SettingsError{"unsupported remapping " + quote_literal(rule) +
                         ": only __node and __ns (--topic-prefix moves the topics)"};
  }
  return std::nullopt;
}

}  // namespace

bool is_valid_node_name(std::string_view name) { return is_token(name); }

// Outside "/" alone, the name starts with "/", does not end with it, and each segment is a token:
// "/a/b" passes, "/a//b" fails on its empty segment, and "a/b" fails.
bool is_valid_namespace(std::string_view name) {
  if (name == "/") return true;
  if (name.empty() || name[0] != '/' || name.back() == '/') return false;
  std::string_view rest = name.substr(1);
  while (true) {
    const auto slash = rest.find('/');
    // For the last segment, slash is npos and substr takes the rest.
    if (!is_token(rest.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    rest = rest.substr(slash + 1);
  }
}

std::string DdsSettings::fully_qualified_name() const {
  // Namespace "/" and node "bridge" give "/bridge"; namespace "/ns" gives "/ns/bridge".
  return node_namespace == "/" ? "/" + node_name : node_namespace + "/" + node_name;
}

Result<DdsSettings, SettingsError> parse_settings(std::span<const std::string_view> args,
                                                  std::optional<std::string_view> ros_domain_id) {
  DdsSettings settings;
  std::optional<std::string> hub;
  std::string_view hub_name;  // as the user gave it, for the line that refuses it
  bool in_ros_args = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--ros-args") {
      in_ros_args = true;
      continue;
    }
    // "--" closes the --ros-args section; the arguments after it are read as plain options again.
    if (in_ros_args && arg == "--") {
      in_ros_args = false;
      continue;
    }
    // The option's value: after "=" or the next argument.
    std::optional<std::string_view> inline_value;
    // Only long options outside --ros-args take "=": "--depth=10" splits into "--depth" and "10".
    if (!in_ros_args && arg.starts_with("--")) {
      if (const auto eq = arg.find('='); eq != std::string_view::npos) {
        inline_value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
      }
    }
    // Without an inline value this takes the next argument by advancing i, so "--node-name
    // --reconnect" takes "--reconnect" as the name.
    const auto value = [&]() -> std::optional<std::string_view> {
      if (inline_value) return inline_value;
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    if (in_ros_args) {
      if (arg != "-p" && arg != "-r") return error("unknown ROS argument " + quote_literal(arg));
      const auto rule = value();
      if (!rule) return error(std::string(arg) + " expects NAME:=VALUE");
      if (auto failed = apply_ros_arg(settings, arg, *rule)) return Err{std::move(*failed)};
      // The hub address is taken here, not in apply_ros_arg; the last one given wins.
      if (arg == "-p" && rule->starts_with("can_hub_addr:=")) {
        hub = std::string(rule->substr(rule->find(":=") + 2));
        hub_name = "can_hub_addr";
      }
      continue;
    }
    // "--reconnect=true" has an inline value and is not in the known list, so it fails as an
    // unknown option.
    if (arg == "--reconnect" && !inline_value) {
      settings.node.reconnect = true;
      continue;
    }
    const bool known = arg == "--can-hub-addr" || arg == "--node-name" || arg == "--namespace" ||
                       arg == "--queue-size" || arg == "--topic-prefix" || arg == "--distro" || arg == "--depth";
    if (!known) return error("unknown option " + quote_literal(arg));
    const auto given = value();
    if (!given) return error(std::string(arg) + " expects a value");
    if (arg == "--can-hub-addr") {
      hub = std::string(*given);
      hub_name = "--can-hub-addr";
    } else if (arg == "--queue-size") {
      if (auto failed = set_queue_size(settings, *given)) return Err{std::move(*failed)};
    } else if (arg == "--node-name") {
      settings.node_name = *given;
    } else if (arg == "--namespace") {
      settings.node_namespace = *given;
    } else if (arg == "--topic-prefix") {
      settings.topic_prefix = *given;
    } else if (arg == "--distro") {
      if (*given == "jazzy") {
        settings.layout = DiscoveryLayout::Jazzy;
      } else if (*given == "humble") {
        settings.layout = DiscoveryLayout::Humble;
      } else {
        return error("--distro expects jazzy or humble, not " + quote_literal(*given));
      }
    } else if (*given == "5" || *given == "10") {
      settings.history_depth = *given == "5" ? 5 : 10;
    } else {
      return error("--depth expects 5 or 10, not " + quote_literal(*given));
    }
  }
  if (!hub) return error("the hub's address is missing: give --can-hub-addr HOST[:PORT]");
  // make_node_settings builds fresh node settings, so reconnect and the queue size are copied onto
  // its result below.
  auto checked = node::make_node_settings(hub_name, std::move(*hub), false);
  if (!checked && checked.error().kind == node::SettingsError::Kind::BadHubAddress) {
    return error(std::move(checked.error().line));
  }
  // Any failure other than a bad address is reported as a blank address.
  if (!checked) return error("the hub's address is blank: give --can-hub-addr HOST[:PORT]");
  checked->reconnect = settings.node.reconnect;
  checked->queue_size = settings.node.queue_size;
  settings.node = std::move(checked).value();
  if (!is_valid_node_name(settings.node_name)) return error("invalid node name " + quote_literal(settings.node_name));
  if (!is_valid_namespace(settings.node_namespace)) {
    return error("invalid namespace " + quote_literal(settings.node_namespace));
  }
  // A relative prefix lives in the node's namespace, as a relative ROS 2 name does.
  if (!settings.topic_prefix.starts_with('/')) {
    settings.topic_prefix = settings.node_namespace == "/" ? "/" + settings.topic_prefix
                                                           : settings.node_namespace + "/" + settings.topic_prefix;
  }
  // The prefix is then checked as a namespace, so a prefix that ends in "/" fails.
  if (!is_valid_namespace(settings.topic_prefix)) {
    return error("invalid topic prefix " + quote_literal(settings.topic_prefix));
  }
  // The domain is read last, so an argument error is reported before a bad ROS_DOMAIN_ID.
  auto domain = parse_domain_id(ros_domain_id);
  if (!domain) return Err{std::move(domain.error())};
  settings.domain_id = *domain;
  return settings;
}

}  // namespace tessel::dds
