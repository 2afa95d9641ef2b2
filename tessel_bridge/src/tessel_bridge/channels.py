"""The bridge's channel table, the one Python copy of src/ros1/channels.hpp: a
frame's channel is the top byte (id_c) of its identifier, and each channel has a
receive topic of its own. The process tests check it against the running node."""

# In channel-index order (id_c 0 to 13); "tsl_all" carries every frame.
CHANNELS = ("tsl_all", "tsl_vehicle", "tsl_arm", "tsl_carrier", "tsl_light", "tsl_driver", "tsl_power",
            "tsl_comm", "tsl_sensor_distance", "tsl_sensor_line", "tsl_switch", "tsl_sensor_imu",
            "tsl_sensor_gps", "tsl_sandbox")

RECEIVE_TOPIC_PREFIX = "/tessel_topics/com_recv_"
SEND_TOPIC = "/tessel_topics/com_send_tsl"


def receive_topic(channel):
    """"/tessel_topics/com_recv_" + the channel's name."""
    return RECEIVE_TOPIC_PREFIX + channel
