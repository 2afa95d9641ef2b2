#!/usr/bin/env bash
# Makes a fresh Debian 12 machine ready to build, run and test tessel_bridge.
# Idempotent: packages already present are left as they are.
set -euo pipefail

# The groups up to "tests and benchmarks" are what the README's "Running against a
# real hub" and "ROS 2 peers over DDS" sections list (git aside); keep them in step.
PACKAGES=(
  # build
  g++ cmake make pkg-config git
  # ROS 1 (Debian's): roscpp, catkin, message generation, master, Python tools
  catkin libroscpp-dev ros-message-generation ros-message-runtime python3-catkin-pkg
  python3-genmsg python3-gencpp python3-genpy
  python3-rosmaster python3-rospy python3-rostopic python3-rosnode python3-roslaunch rosout rosbash
  libstd-msgs-dev python3-std-msgs libdiagnostic-msgs-dev python3-diagnostic-msgs rosdiagnostic
  # runtime: Boost 1.74 (Asio, Beast, Stacktrace), IDNA, OpenSSL
  libboost-dev libboost-system-dev libboost-thread-dev libboost-stacktrace-dev libidn2-dev libssl-dev
  # ROS 2 peers over DDS (tessel_bridge_dds; optional at build time): Cyclone DDS and idlc
  cyclonedds-dev cyclonedds-tools
  # tests and benchmarks (python3-rosidl: ROS 2's IDL tools, to read the ROS 2 interface package)
  python3-rosidl libgtest-dev libgmock-dev libbenchmark-dev libprotobuf-dev protobuf-compiler libtomlplusplus-dev
  clang libclang-rt-14-dev
  # the C++ layout check (format_check) against .clang-format
  clang-format
  # the full-screen views as a terminal of a chosen size shows them
  tmux
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
