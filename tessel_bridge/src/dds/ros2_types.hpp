// The ROS 2 types that the DDS adapter speaks, by name: their DDS type names and
// their REP-2011 descriptions, from which their type hashes come.
#pragma once

#include <string_view>

#include "dds/type_hash.hpp"

namespace tessel::dds {

inline constexpr std::string_view kTesselFrameTypeName = "tessel_msgs::msg::dds_::TesselFrame_";
inline constexpr std::string_view kDiagnosticArrayTypeName = "diagnostic_msgs::msg::dds_::DiagnosticArray_";
inline constexpr std::string_view kParticipantEntitiesInfoTypeName =
    "rmw_dds_common::msg::dds_::ParticipantEntitiesInfo_";

/// tessel_msgs/msg/TesselFrame (ros2/tessel_msgs/msg/TesselFrame.msg).
TypeDescription tessel_frame_description();
/// diagnostic_msgs/msg/DiagnosticArray.
TypeDescription diagnostic_array_description();
/// rmw_dds_common/msg/ParticipantEntitiesInfo as Jazzy has it (GID of 16 bytes).
TypeDescription participant_entities_info_description();

}  // namespace tessel::dds
